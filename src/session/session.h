// SPDX-License-Identifier: Apache-2.0
// What every front end (the Qt window, the Windows window, kestrun-cli) runs on, set up one way
// from its parsed options: simulated chips or this machine's HID interfaces behind the request
// rules, every exchange traced when asked, the updater image that pretreatment writes, and the
// locks of the USB ports. Files that the command writes are checked against the files it reads
// and against each other before anything is opened.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_bus.h"
#include "device/port_locks.h"
#include "device/trace.h"
#include "records/record_store.h"
#include "session/file_clash.h"
#include "session/job.h"
#include "sim/replay_bus.h"
#include "upgrade/pretreatment.h"

namespace kestrun {

struct SessionOptions {
    // Simulated chips with this setup (see SimSetup; "" takes the defaults), running in real
    // time; otherwise the HID interfaces of this machine.
    std::optional<std::string> sim;
    // Every exchange written to this file (truncated when the session opens).
    std::optional<std::string> trace;
    // A recording of the bus (RecordingBus) written to this file (truncated when the session
    // opens), and noted as the last recording made (RememberRecording). With `sim`
    // "replay=FILE" the chips are those of the recording in FILE (ReplayBus).
    std::optional<std::string> recording;
    // The updater image file that pretreatment writes, instead of the embedded one.
    std::optional<std::string> updater;
    // Whether the command writes into chips: then the updater image is read (a command that
    // only lists chips does not need it).
    bool upgrades = true;
    // Files read besides the updater image (the firmware file of an upgrade).
    std::vector<NamedFile> inputs;
    // Files written besides the trace and the recording (a report), in the order their clashes are
    // told.
    std::vector<NamedFile> outputs;
    // The job the command runs (read from `job_file` by the front end): its file and the files
    // it names are inputs, and the updater image it names is the session's, checked against
    // the job's length and SHA-256 before anything is sent.
    std::optional<std::string> job_file;
    std::optional<Job> job;
    // Where the records of finished runs go (--records[=DEST]; "" the default database), or
    // the job's `records` when this is not given. Opened before the bus: a bad destination is
    // an error before any chip is touched.
    std::optional<std::string> records;
    // How often the records waiting in the spool are offered to their store again.
    std::chrono::milliseconds records_retry{std::chrono::seconds(30)};
};

class Session {
  public:
    struct Error {
        enum class Kind {
            FileClash,    // an output is an input or another output (`option` names it)
            SimSetting,   // a bad --sim setup
            UpdaterFile,  // the --updater file cannot be an updater image
            NoBackend,    // this machine's HID interfaces cannot be reached
            TraceOpen,    // the trace file or the recording cannot be created
            LockPlace,    // the folder of the port locks is not safe (LockPlace::Refused)
            JobMismatch,  // the job's updater image is not the one the job pins
            RecordsOpen,  // the records' destination is not one, or cannot be opened
        };
        Kind kind = Kind::FileClash;
        std::string option;   // the option at fault ("--trace", "--report", "--sim", ...)
        std::string message;  // for people, English, without the program's name
    };

    // The check that Open makes first: an output that is an input or another output.
    static std::optional<Error> CheckFiles(const SessionOptions& options);

    // Checks the files, parses the --sim setup, reads the updater image, opens the bus, finds
    // the place of the port locks (a bus whose ports are locked: real chips, a named simulated
    // machine) and creates the trace file, in this order. Nothing, with `error` set, when one
    // of them fails; what was opened before is closed again. No chip has been touched then.
    static std::unique_ptr<Session> Open(const SessionOptions& options, Error& error);
    // The recording that `sim` "replay=FILE" plays, or nothing.
    static std::optional<std::string> ReplayFile(const std::optional<std::string>& sim);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The bus with the request rules, traced when asked. Safe from several threads.
    HidBus& Bus() { return *bus_; }
    // The updater image of --updater, or the embedded one (also when the command does not
    // upgrade).
    const UpdaterImage& Updater() const { return updater_; }
    // The locks of the USB ports on Bus(); their refusals are told where the front end says
    // (PortLocks::SetNote), and the front end tells their place once when it is not the
    // machine's (PortLocks::PlaceNote).
    line::PortLocks& Locks() { return *locks_; }
    const std::optional<std::string>& TraceFile() const { return trace_file_; }
    const std::optional<std::string>& RecordingFile() const { return recording_file_; }
    // The job of the options, when there is one.
    const std::optional<Job>& RunJob() const { return job_; }
    // Where the records of finished runs go, when they are kept; null otherwise. Its Submit
    // never blocks (any thread).
    records::RecordWriter* Records() { return records_.get(); }

    // Where the records' notices are told ("the records wait in the spool", ...), called on
    // the records' writer thread; notices that came before a handler was set are told to the
    // first one set. An empty handler stops the telling: set one before whatever it calls
    // goes away.
    using RecordsNoticeHandler = std::function<void(const std::string& text)>;
    void OnRecordsNotice(RecordsNoticeHandler handler);

    // Where it is told, once, with the system's reason, that trace lines cannot be written
    // (the exchanges go on untraced); called on the thread of the exchange. A failure that came
    // before a handler was set is told to the first one set. An empty handler stops the telling:
    // set one before whatever it calls goes away.
    using TraceErrorHandler = std::function<void(const std::string& reason)>;
    void OnTraceWriteError(TraceErrorHandler handler) { trace_errors_.Set(std::move(handler)); }
    // The same for the lines of the recording.
    void OnRecordingWriteError(TraceErrorHandler handler) {
        recording_errors_.Set(std::move(handler));
    }
    // Where it is told, once, that a replay ended early, naming the recording's line
    // (ReplayBus::OnDivergence); nothing happens without a replay. An empty handler stops the
    // telling.
    void OnReplayDivergence(ReplayBus::DivergenceHandler handler);
    // With a replay that did not end early: what of the recording was never asked for
    // (ReplayBus::Unfinished).
    std::optional<std::string> ReplayUnfinished() const;

  private:
    Session() = default;

    // A write failure told to the handler set, or kept for the first one set.
    class WriteErrors {
      public:
        void Set(TraceErrorHandler handler);
        void Failed(const std::string& reason);

      private:
        std::mutex mutex_;
        TraceErrorHandler handler_;
        std::optional<std::string> pending_;  // a failure not yet told
    };
    WriteErrors trace_errors_;
    WriteErrors recording_errors_;

    void RecordsNotice(const std::string& text);
    std::mutex records_notice_mutex_;
    RecordsNoticeHandler records_notice_handler_;
    std::vector<std::string> records_notices_;  // told before a handler was set

    std::optional<std::string> trace_file_;
    std::optional<std::string> recording_file_;
    ReplayBus* replay_ = nullptr;  // the innermost bus when it is a replay
    std::optional<Job> job_;
    UpdaterImage updater_;
    std::unique_ptr<HidBus> inner_;
    std::unique_ptr<TraceRecorder> recorder_;
    std::unique_ptr<TracingBus> tracing_;
    HidBus* bus_ = nullptr;
    std::unique_ptr<line::PortLocks> locks_;
    // Declared last, so ended first: its notices call back into this session.
    std::unique_ptr<records::RecordWriter> records_;
};

}  // namespace kestrun
