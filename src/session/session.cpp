// SPDX-License-Identifier: Apache-2.0
#include "session/session.h"

#include <utility>

#include "device/bus_factory.h"
#include "device/clock.h"
#include "device/hid_rules.h"
#include "device/recording.h"
#include "image/sha256.h"
#include "session/last_recording.h"
#include "sim/sim_setup.h"
#include "text/utf8_path.h"
#include "version.h"

namespace kestrun {

namespace {

// The records' destination of the options: --records, else the job's (a file of the job
// relative to the job file's folder).
std::optional<std::string> RecordsOf(const SessionOptions& options) {
    if (options.records || !options.job || !options.job->records) {
        return options.records;
    }
    const std::string& records = *options.job->records;
    if (records.empty() || records::IsServerUri(records) || !options.job_file) {
        return records;
    }
    return JobFilePath(*options.job_file, records);
}

}  // namespace

std::optional<Session::Error> Session::CheckFiles(const SessionOptions& options) {
    std::vector<NamedFile> inputs = options.inputs;
    if (options.updater) {
        inputs.push_back({"--updater", "updater image", *options.updater});
    }
    if (options.job_file) {
        inputs.push_back({"--job", "job", *options.job_file});
        if (options.job) {
            inputs.push_back(
                {"--job", "firmware", JobFilePath(*options.job_file, options.job->firmware.file)});
            if (options.job->updater) {
                inputs.push_back({"--job", "updater image",
                                  JobFilePath(*options.job_file, options.job->updater->file)});
            }
        }
    }
    if (const std::optional<std::string> replay = ReplayFile(options.sim)) {
        inputs.push_back({"--sim", "replayed recording", *replay});
    }
    std::vector<NamedFile> outputs;
    if (options.trace) {
        outputs.push_back({"--trace", "trace", *options.trace});
    }
    if (options.recording) {
        outputs.push_back({"--record", "recording", *options.recording});
    }
    outputs.insert(outputs.end(), options.outputs.begin(), options.outputs.end());
    if (const std::optional<std::string> records = RecordsOf(options)) {
        std::string ignored;
        const std::optional<records::Destination> destination =
            records::ParseDestination(*records, ignored);
        if (destination && destination->kind == records::Destination::Kind::Sqlite) {
            outputs.push_back({"--records", "records database", destination->target});
        }
    }
    const std::optional<FileClash> clash = FindFileClash(inputs, outputs);
    if (!clash) {
        return std::nullopt;
    }
    return Error{Error::Kind::FileClash, clash->output.option, clash->Message()};
}

std::unique_ptr<Session> Session::Open(const SessionOptions& options, Error& error) {
    if (std::optional<Error> clash = CheckFiles(options)) {
        error = std::move(*clash);
        return nullptr;
    }
    const std::optional<std::string> replay_file = ReplayFile(options.sim);
    std::optional<SimSetup> setup;
    if (options.sim && !replay_file) {
        std::string reason;
        setup = ParseSimSetup(*options.sim, reason);
        if (!setup) {
            error = {Error::Kind::SimSetting, "--sim", reason};
            return nullptr;
        }
    }
    std::unique_ptr<Session> session(new Session);
    session->updater_ = EmbeddedUpdater();
    session->job_ = options.job;
    // The job's updater image, where it names one, instead of --updater.
    const bool job_updater = options.job && options.job->updater && options.job_file;
    const std::optional<std::string> updater_file =
        job_updater ? JobFilePath(*options.job_file, options.job->updater->file) : options.updater;
    const char* updater_option = job_updater ? "--job" : "--updater";
    if (updater_file && options.upgrades) {
        std::string reason;
        std::optional<UpdaterImage> supplied =
            ReadUpdaterImage(PathFromUtf8(*updater_file), reason);
        if (!supplied) {
            error = {Error::Kind::UpdaterFile, updater_option, reason};
            return nullptr;
        }
        if (job_updater) {
            // The very bytes that pretreatment will write.
            if (std::optional<std::string> mismatch =
                    JobFileMismatch("updater image", *updater_file, *options.job->updater,
                                    supplied->Bytes.size(), Sha256Hex(supplied->Bytes))) {
                error = {Error::Kind::JobMismatch, "--job", std::move(*mismatch)};
                return nullptr;
            }
        }
        session->updater_ = std::move(*supplied);
    }
    if (const std::optional<std::string> records = RecordsOf(options)) {
        std::string reason;
        const std::optional<records::Destination> destination =
            records::ParseDestination(*records, reason);
        records::RecordWriter::Options writer;
        writer.retry = options.records_retry;
        Session* self = session.get();
        writer.notice = [self](const std::string& text) { self->RecordsNotice(text); };
        if (destination) {
            session->records_ = records::RecordWriter::Open(*destination, writer, reason);
        }
        if (!session->records_) {
            error = {Error::Kind::RecordsOpen, "--records", "cannot keep the records: " + reason};
            return nullptr;
        }
    }
    std::unique_ptr<HidBus> backend;
    if (replay_file) {
        std::string reason;
        std::unique_ptr<ReplayBus> replay = ReplayBus::Load(*replay_file, reason);
        if (!replay) {
            error = {Error::Kind::SimSetting, "--sim", reason};
            return nullptr;
        }
        session->replay_ = replay.get();
        backend = std::move(replay);
    } else if (setup) {
        backend = MakeSimBus(*setup, SystemClock::Instance(), true);
    } else {
        std::string reason;
        backend = MakeHardwareBus(reason);
        if (!backend) {
            error = {Error::Kind::NoBackend, {}, reason};
            return nullptr;
        }
    }
    if (options.recording) {
        // Right above the backend: what the rules refuse never reaches a chip.
        session->recording_file_ = options.recording;
        Session* self = session.get();
        auto recording = std::make_unique<RecordingBus>(
            std::move(backend), SystemClock::Instance(), *options.recording,
            "kestrun " KESTRUN_VERSION,
            [self](const std::string& reason) { self->recording_errors_.Failed(reason); });
        if (!recording->ok()) {
            error = {Error::Kind::TraceOpen, "--record",
                     "cannot write the recording file.\n" + *options.recording + ": " +
                         recording->OpenError()};
            return nullptr;
        }
        backend = std::move(recording);
    }
    session->inner_ = WithHidRules(std::move(backend));
    session->bus_ = session->inner_.get();
    line::LockPlace place;
    if (session->bus_->PortLockSpace()) {
        place = line::FindLockPlace();
        if (place.kind == line::LockPlace::Kind::Refused) {
            error = {Error::Kind::LockPlace, {}, place.Describe(Language::English)};
            return nullptr;
        }
    }
    if (options.trace) {
        session->trace_file_ = options.trace;
        Session* self = session.get();
        session->recorder_ = std::make_unique<TraceRecorder>(
            *options.trace,
            [self](const std::string& reason) { self->trace_errors_.Failed(reason); });
        if (!session->recorder_->ok()) {
            error = {Error::Kind::TraceOpen, "--trace",
                     "cannot write the trace file.\n" + *options.trace + ": " +
                         session->recorder_->OpenError()};
            return nullptr;
        }
        session->tracing_ = std::make_unique<TracingBus>(*session->inner_, *session->recorder_);
        session->bus_ = session->tracing_.get();
    }
    session->locks_ = std::make_unique<line::PortLocks>(*session->bus_);
    session->locks_->SetPlace(std::move(place));
    if (options.recording) {
        RememberRecording(*options.recording);
    }
    return session;
}

Session::~Session() = default;

std::optional<std::string> Session::ReplayFile(const std::optional<std::string>& sim) {
    // The rest of the setting is the file's name, commas and all.
    constexpr std::string_view kReplay = "replay=";
    if (!sim || !sim->starts_with(kReplay)) {
        return std::nullopt;
    }
    return sim->substr(kReplay.size());
}

void Session::OnReplayDivergence(ReplayBus::DivergenceHandler handler) {
    if (replay_ != nullptr) {
        replay_->OnDivergence(std::move(handler));
    }
}

std::optional<std::string> Session::ReplayUnfinished() const {
    return replay_ != nullptr ? replay_->Unfinished() : std::nullopt;
}

void Session::WriteErrors::Set(TraceErrorHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    if (handler_ && pending_) {
        handler_(*std::exchange(pending_, std::nullopt));
    }
}

void Session::WriteErrors::Failed(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (handler_) {
        handler_(reason);
    } else {
        pending_ = reason;
    }
}

void Session::OnRecordsNotice(RecordsNoticeHandler handler) {
    std::lock_guard lock(records_notice_mutex_);
    records_notice_handler_ = std::move(handler);
    if (records_notice_handler_) {
        for (const std::string& text : std::exchange(records_notices_, {})) {
            records_notice_handler_(text);
        }
    }
}

void Session::RecordsNotice(const std::string& text) {
    std::lock_guard lock(records_notice_mutex_);
    if (records_notice_handler_) {
        records_notice_handler_(text);
    } else {
        records_notices_.push_back(text);
    }
}

}  // namespace kestrun
