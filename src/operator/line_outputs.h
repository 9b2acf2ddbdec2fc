// SPDX-License-Identifier: Apache-2.0
// Where the production view's finished runs go besides its tiles, from the window's options:
// the --report file and the session's records (--records, or the job's), each run with the
// firmware and job it ran; and today's counts from those records for the header. What the
// session tells meanwhile goes to the view's notice.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "operator/app_options.h"
#include "operator/line_operator.h"
#include "records/record_store.h"
#include "session/report_file.h"
#include "session/session.h"

namespace kestrun {

class LineOutputs final : public RunSink {
  public:
    // Opens the report file `options` name, when they name one. False, with `error` set
    // (English, for people, without the program's name), when it cannot be opened. `session`
    // must outlive the outputs.
    bool Open(const AppOptions& options, Session& session, std::string& error);
    // The line operator's settings for `options`: the ports, the job, these outputs and today's
    // counts from the records when they are kept.
    LineSettings Settings(const AppOptions& options);

    void Firmware(const std::string& file, const ImageStore& image) override;
    void Write(const line::RunRecord& record) override;

  private:
    std::unique_ptr<ReportFile> report_;
    records::RecordWriter* records_ = nullptr;
    std::optional<Job> job_;
    std::optional<records::FirmwareFacts> facts_;
    bool told_ = false;
};

// While it lives, what the session has to tell during the line goes to `notice` (the view's
// notice under its header), on the thread that tells it: its SessionNotes and the records'
// notices. Make it once the window is built; it must go before the window does.
class LineNotices {
  public:
    LineNotices(Session& session, SessionNotes::Tell notice);
    ~LineNotices();
    LineNotices(const LineNotices&) = delete;
    LineNotices& operator=(const LineNotices&) = delete;

  private:
    Session& session_;
    const SessionNotes notes_;
};

}  // namespace kestrun
