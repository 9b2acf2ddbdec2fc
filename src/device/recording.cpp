// SPDX-License-Identifier: Apache-2.0
#include "device/recording.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>

namespace kestrun {

namespace {

// Gives the value of one hex digit of either case, or -1 for other characters. Callers must test
// for -1 before they shift or combine the result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Reads two digits a byte, high half first: "0aFf" gives 10 and 255. An odd length or a single bad
// digit drops the whole result. Empty text gives an empty list, not nullopt, so a caller that
// needs bytes must check for that itself.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

namespace {

// Undoes EscapeToken: "%3D" gives 3 << 4 | 13 = 61, which is '='. Digits of either case are read,
// and characters other than '%' pass through unchanged.
std::optional<std::string> Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text. In "a%4" the '%' is at 1, and 1 + 2 reaches the
        // size 3, so the escape is cut short and the whole token is refused.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int hi = HexDigit(text[i + 1]);
        const int lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

// Pads to at least four digits but does not cut: 0x1f gives "001f", and a value above 0xFFFF gives
// up to eight digits, which still fit the buffer with their terminator.
std::string Hex4(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04x", static_cast<unsigned>(value));
    return buffer;
}

// The whole text must be hex digits that fit 32 bits. Empty text, a sign, an "0x" prefix, trailing
// characters and overflow all give nullopt. Narrower limits, such as 16 bits for a vid, are the
// caller's to check.
std::optional<std::uint32_t> ParseHexNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Splits at spaces alone; a run of spaces yields no empty tokens, so "a  b" gives "a" and "b". The
// tokens are views into `line`, whose characters must outlive them.
std::vector<std::string_view> RecordingTokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    while (!line.empty()) {
        const auto space = line.find(' ');
        if (space != 0) {
            tokens.push_back(line.substr(0, space));
        }
        if (space == std::string_view::npos) {
            break;
        }
        line.remove_prefix(space + 1);
    }
    return tokens;
}

namespace {

// Writes the feature reports as "ID:BYTES" in decimal, joined by commas: ids 1 and 2 with 64 and 8
// bytes give "1:64,2:8". An empty list is spelled "none" and a malformed one "malformed", the two
// words ParseDeclared looks for before it reads any pairs.
std::string DeclaredText(const DeclaredReports& declared) {
    if (declared.malformed) {
        return "malformed";
    }
    std::string text;
    for (const DeclaredReport& report : declared.feature) {
        text += (text.empty() ? "" : ",") + std::to_string(report.id) + ":" +
                std::to_string(report.bytes);
    }
    return text.empty() ? "none" : text;
}

std::optional<DeclaredReports> ParseDeclared(std::string_view text) {
    DeclaredReports declared;
    if (text == "malformed") {
        declared.malformed = true;
        return declared;
    }
    if (text == "none") {
        return declared;
    }
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // The rest is cut off before the item is examined. After the last item no comma is found,
        // and the empty rest ends the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto colon = item.find(':');
        unsigned id = 0;
        std::uint32_t bytes = 0;
        if (colon == std::string_view::npos ||
            std::from_chars(item.data(), item.data() + colon, id).ptr != item.data() + colon ||
            std::from_chars(item.data() + colon + 1, item.data() + item.size(), bytes).ptr !=
                item.data() + item.size() ||
            id > 0xFF) {
            return std::nullopt;
        }
        declared.feature.push_back({static_cast<std::uint8_t>(id), bytes});
    }
    return declared;
}

// The report bytes of a set or get line: lowercase hex, or "sha256:HASH:LENGTH".
bool ParseReportBytes(std::string_view text, RecordingLine& line) {
    if (text.starts_with("sha256:")) {
        text.remove_prefix(7);
        const auto colon = text.find(':');
        // A hash takes exactly 64 digits, so the colon after it must be at 64 and the length
        // begins at 65. A missing colon gives npos and is refused by the same test.
        if (colon != 64) {
            return false;
        }
        line.sha256 = std::string(text.substr(0, 64));
        // Starting from 0 matters: from_chars leaves the value alone when the number overflows, so
        // a length too large for size_t is still 0 and is refused below along with a written 0.
        std::size_t length = 0;
        const std::string_view number = text.substr(65);
        if (std::from_chars(number.data(), number.data() + number.size(), length).ptr !=
                number.data() + number.size() ||
            number.empty() || length == 0 || !ParseHex(line.sha256)) {
            return false;
        }
        // The bytes themselves are not in the recording: `bytes` is left as it was, and a reader
        // has the hash and the length to go by.
        line.left_out = true;
        line.length = length;
        return true;
    }
    auto bytes = ParseHex(text);
    if (!bytes || bytes->empty()) {
        return false;
    }
    line.bytes = std::move(*bytes);
    line.length = line.bytes.size();
    return true;
}

// `ok` is written for the two known words only; with any other text it keeps its value and the
// result is false.
bool ParseOutcome(std::string_view text, bool& ok) {
    if (text == "ok" || text == "fail") {
        ok = text == "ok";
        return true;
    }
    return false;
}

// Reads one line of a recording (its tokens); an empty message when it is good.
std::string ParseLine(const std::vector<std::string_view>& tokens, RecordingLine& line, bool& skip,
                      int minor) {
    // Each verb with the number of positional values it takes, the path included. The 0 of `list`
    // is not checked, since it takes any number of paths.
    static const std::map<std::string_view, std::pair<RecordingLine::Verb, std::size_t>> kVerbs = {
        {"present", {RecordingLine::Verb::Present, 1}},
        {"arrive", {RecordingLine::Verb::Arrive, 1}},
        {"leave", {RecordingLine::Verb::Leave, 1}},
        {"list", {RecordingLine::Verb::List, 0}},
        {"open", {RecordingLine::Verb::Open, 3}},
        {"attributes", {RecordingLine::Verb::Attributes, 2}},
        {"set", {RecordingLine::Verb::Set, 3}},
        {"get", {RecordingLine::Verb::Get, 3}},
    };
    // Reads tokens.front(), so the caller must not pass an empty list of tokens.
    const auto verb = kVerbs.find(tokens.front());
    if (verb == kVerbs.end()) {
        // A later minor version may add lines that this one does not need.
        skip = minor > kRecordingMinor;
        return skip ? std::string() : "unknown line '" + std::string(tokens.front()) + "'";
    }
    // Tokens with a '=' are named fields and may stand anywhere after the verb; the others are
    // positional and keep their order. The count of the positional ones is checked after the loop.
    line.verb = verb->second.first;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::string_view token = tokens[i];
        // The split is made on the raw token, before unescaping. EscapeToken writes a '=' inside a
        // path as "%3D", so such a path is still taken as positional. Unescaping first would turn
        // it into a field.
        const auto eq = token.find('=');
        if (eq == std::string_view::npos) {
            const auto text = Unescape(token);
            if (!text) {
                return "bad escape in '" + std::string(token) + "'";
            }
            positional.push_back(*text);
            continue;
        }
        const std::string_view key = token.substr(0, eq);
        const auto value = Unescape(token.substr(eq + 1));
        if (!value) {
            return "bad escape in '" + std::string(token) + "'";
        }
        if (key == "t") {
            double seconds = 0;
            if (std::sscanf(value->c_str(), "%lf", &seconds) != 1) {
                return "bad time '" + *value + "'";
            }
            line.seconds = seconds;
        } else if (key == "port") {
            line.info.PortPath = *value;
        } else if (key == "instance") {
            line.info.Instance = *value;
        } else if (key == "vid" || key == "pid") {
            const auto number = ParseHexNumber(*value);
            // The limit is checked before the cast below, which would otherwise drop the upper
            // bits: 0x12345 would become 0x2345.
            if (!number || *number > 0xFFFF) {
                return "bad " + std::string(key) + " '" + *value + "'";
            }
            (key == "vid" ? line.info.VendorId : line.info.ProductId) =
                static_cast<std::uint16_t>(*number);
        } else if (key == "descriptor") {
            // A descriptor outranks a `reports` field in either order: coming later it replaces
            // what that field declared, and coming earlier it makes the field below be skipped,
            // its value unchecked.
            line.descriptor = ParseHex(*value);
            if (!line.descriptor) {
                return "bad descriptor";
            }
            line.declared = ParseReportDescriptor(*line.descriptor);
        } else if (key == "reports") {
            if (!line.descriptor) {
                line.declared = ParseDeclared(*value);
                if (!line.declared) {
                    return "bad reports '" + *value + "'";
                }
            }
        } else if (key == "reason" || key == "error") {
            // One member serves both names: a failed open is recorded with `error`, a refused set
            // or get with `reason`.
            line.reason = *value;
        }
        // Other fields come from later minor versions: skipped.
    }
    const std::size_t wanted = verb->second.second;
    // Handled before the count check and before positional[0] is read, because a bus with nothing
    // on it gives a list without paths.
    if (line.verb == RecordingLine::Verb::List) {
        line.paths = std::move(positional);
        return {};
    }
    if (positional.size() != wanted) {
        return std::string(tokens.front()) + " takes " + std::to_string(wanted) + " value" +
               (wanted == 1 ? "" : "s");
    }
    // Every verb that gets here takes at least one value, so the path is there once the count has
    // matched.
    line.path = positional[0];
    line.info.Path = line.path;
    switch (line.verb) {
        case RecordingLine::Verb::Open:
            if (positional[1] != "query" && positional[1] != "read") {
                return "open takes query or read";
            }
            line.mode = positional[1] == "query" ? OpenMode::Query : OpenMode::Read;
            return ParseOutcome(positional[2], line.ok) ? "" : "open ends with ok or fail";
        case RecordingLine::Verb::Attributes: {
            if (positional[1] == "fail") {
                line.ok = false;
                return {};
            }
            const std::string& text = positional[1];
            const auto first = text.find(':');
            // When there is no first colon, the search starts from npos and finds nothing, so one
            // test covers both missing colons. In "0003:00ab:0102" the colons are at 4 and 9, and
            // the parts are "0003", "00ab" and "0102".
            const auto second = text.find(':', first == std::string::npos ? first : first + 1);
            if (second == std::string::npos) {
                return "attributes are BUS:VID:PID or fail";
            }
            const auto bus = ParseHexNumber(std::string_view(text).substr(0, first));
            const auto vid =
                ParseHexNumber(std::string_view(text).substr(first + 1, second - first - 1));
            const auto pid = ParseHexNumber(std::string_view(text).substr(second + 1));
            // The bus number may use all 32 bits, while the two ids must fit the 16 bits they are
            // cast to.
            if (!bus || !vid || !pid || *vid > 0xFFFF || *pid > 0xFFFF) {
                return "attributes are BUS:VID:PID or fail";
            }
            line.attributes = HidAttributes{*bus, static_cast<std::uint16_t>(*vid),
                                            static_cast<std::uint16_t>(*pid)};
            return {};
        }
        case RecordingLine::Verb::Set:
        case RecordingLine::Verb::Get:
            if (!ParseReportBytes(positional[1], line)) {
                return "bad report bytes";
            }
            return ParseOutcome(positional[2], line.ok) ? "" : "a report ends with ok or fail";
        // `present`, `arrive` and `leave` have nothing beyond the path and the named fields read
        // above.
        default:
            return {};
    }
}

}  // namespace

// Makes any text fit in one token of one line: spaces, control characters, bytes from 0x7F up, '%'
// and '=' become '%' and two digits, so a space gives "%20". Without this, RecordingTokens would
// split a path at its spaces and ParseLine would take a '=' for a field.
std::string EscapeToken(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Plain char may be signed; as a negative number a byte from 0x80 up would give a wrong
        // index into kDigits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%' || c == '=') {
            out.push_back('%');
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Reads the text line by line: the first line that is neither blank nor a comment must be the
// header, and the later ones go through ParseLine. The first bad line ends the reading with
// nullopt and a message in `error`; no partial recording is returned.
std::optional<Recording> ParseRecording(std::string_view text, std::string& error) {
    Recording recording;
    int number = 0;
    bool header = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Counted before blank lines and comments are skipped, so the number in a message is the
        // line's place in the file.
        ++number;
        if (raw.ends_with('\r')) {
            raw.remove_suffix(1);
        }
        if (raw.empty() || raw.starts_with('#')) {
            continue;
        }
        const std::vector<std::string_view> tokens = RecordingTokens(raw);
        // A line of nothing but spaces is not empty above, yet has no tokens; it must not reach
        // the code below, which reads the first one.
        if (tokens.empty()) {
            continue;
        }
        const auto fail = [&](const std::string& message) {
            error = "line " + std::to_string(number) + ": " + message;
            return std::nullopt;
        };
        if (!header) {
            if (tokens.size() != 2 || tokens[0] != kRecordingMagic) {
                return fail("not a kestrun recording (it starts with \"" +
                            std::string(kRecordingMagic) + " VERSION\")");
            }
            const std::string_view version = tokens[1];
            const auto dot = version.find('.');
            const std::string_view major = version.substr(0, dot);
            // The minor part may be left out: "1" is read as major 1, minor 0.
            const std::string_view minor =
                dot == std::string_view::npos ? std::string_view("0") : version.substr(dot + 1);
            if (std::from_chars(major.data(), major.data() + major.size(), recording.major).ptr !=
                    major.data() + major.size() ||
                std::from_chars(minor.data(), minor.data() + minor.size(), recording.minor).ptr !=
                    minor.data() + minor.size() ||
                major.empty() || minor.empty()) {
                return fail("bad version '" + std::string(version) + "'");
            }
            // The major version must match exactly. A higher minor version is accepted, and
            // ParseLine then skips the verbs it does not know instead of refusing them.
            if (recording.major != kRecordingMajor) {
                return fail("a version " + std::string(version) +
                            " recording; this kestrun reads version " +
                            std::to_string(kRecordingMajor) + " recordings");
            }
            header = true;
            continue;
        }
        RecordingLine line;
        line.number = number;
        bool skip = false;
        if (const std::string message = ParseLine(tokens, line, skip, recording.minor);
            !message.empty()) {
            return fail(message);
        }
        // A skipped line also comes back with an empty message, so the flag alone keeps it out of
        // the recording.
        if (!skip) {
            recording.lines.push_back(std::move(line));
        }
    }
    // Also reached by a text that holds nothing but blank lines and comments.
    if (!header) {
        error = "an empty file, not a kestrun recording";
        return std::nullopt;
    }
    return recording;
}

// ---------------------------------------------------------------------------------------------

class RecordingBus::Device final : public HidDevice {
  public:
    // Wraps an opened device: each call goes to the inner device first and is then written through
    // the bus, with its result returned unchanged. The device keeps a reference to the bus, which
    // must outlive it. The path is escaped once here, ready for every line.
    Device(std::unique_ptr<HidDevice> inner, RecordingBus& bus, std::string path)
        : inner_(std::move(inner)), bus_(bus), path_(EscapeToken(path)) {}

    std::optional<HidAttributes> GetAttributes() override {
        std::optional<HidAttributes> attributes = inner_->GetAttributes();
        bus_.Exchange("attributes " + path_ + " " +
                      (attributes ? Hex4(attributes->BusType) + ":" + Hex4(attributes->VendorId) +
                                        ":" + Hex4(attributes->ProductId)
                                  : std::string("fail")));
        return attributes;
    }
    const char* RefusalReason() const override { return inner_->RefusalReason(); }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        const bool ok = inner_->SetFeature(report);
        Report("set ", report, ok);
        return ok;
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        // The report is written after the call, since the inner device fills the span. For a
        // failed get, the line holds whatever the span contains afterwards.
        const bool ok = inner_->GetFeature(report);
        Report("get ", report, ok);
        return ok;
    }

  private:
    void Report(const char* verb, std::span<const std::uint8_t> report, bool ok) {
        std::string line = verb + path_ + " " + HexString(report) + (ok ? " ok" : " fail");
        // The reason is asked for right after the call it belongs to, and is added only when that
        // call failed and the inner device names one.
        if (const char* reason = inner_->RefusalReason(); !ok && reason != nullptr) {
            line += " reason=" + EscapeToken(reason);
        }
        bus_.Exchange(line);
    }

    std::unique_ptr<HidDevice> inner_;
    RecordingBus& bus_;
    const std::string path_;
};

// Writes the header, one `present` line for each interface already on the bus, and the first
// `list`. `present` sets these apart from the interfaces that arrive while recording.
RecordingBus::RecordingBus(std::unique_ptr<HidBus> inner, Clock& clock, const std::string& file,
                           const std::string& program, LineFile::WriteErrorHandler on_write_error)
    : owned_(std::move(inner)),
      inner_(*owned_),
      clock_(clock),
      start_(clock.Now()),
      file_(file, std::move(on_write_error)) {
    if (!file_.ok()) {
        return;
    }
    file_.Write(std::string(kRecordingMagic) + " " + std::to_string(kRecordingMajor) + "." +
                std::to_string(kRecordingMinor) + "\n# recorded by " + program + "\n");
    const std::vector<std::string> paths = inner_.Enumerate();
    std::lock_guard lock(mutex_);
    for (const std::string& path : paths) {
        file_.Write(InterfaceLine("present", path));
        const auto info = inner_.Describe(path);
        present_.emplace_back(path, Known{info ? info->Instance : std::string()});
    }
    // The interfaces are already in `present_`, so this chiefly writes the first `list` line. With
    // an empty bus no such line appears, because the paths equal the still empty `listed_`.
    SyncLocked(paths);
}

RecordingBus::~RecordingBus() = default;

// The field that ends each line, newline included: 1.5 seconds after the start gives "
// t=1.500000". A caller adds it last, and the time is that of writing the line, thus after the
// call it records.
std::string RecordingBus::Time() {
    const double seconds = std::chrono::duration<double>(clock_.Now() - start_).count();
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, " t=%.6f\n", seconds);
    return buffer;
}

// Gives a complete line, its time and newline included. An empty port or instance is left out, and
// an interface the bus cannot describe still gets a line with its path.
std::string RecordingBus::InterfaceLine(const char* verb, const std::string& path) {
    std::string line = std::string(verb) + " " + EscapeToken(path);
    if (const auto info = inner_.Describe(path)) {
        if (!info->PortPath.empty()) {
            line += " port=" + EscapeToken(info->PortPath);
        }
        line += " vid=" + Hex4(info->VendorId) + " pid=" + Hex4(info->ProductId);
        if (!info->Instance.empty()) {
            line += " instance=" + EscapeToken(info->Instance);
        }
    }
    // The descriptor is preferred, as the reader can work out the declared reports from it; the
    // short `reports` form stands in when the bus has no descriptor to give.
    if (const auto descriptor = inner_.ReportDescriptorOf(path)) {
        line += " descriptor=" + HexString(*descriptor);
    } else if (const auto declared = inner_.DeclaredReportsOf(path)) {
        line += " reports=" + DeclaredText(*declared);
    }
    return line + Time();
}

// The caller holds `mutex_`, and the path must not be in `present_` yet, or it would be entered
// twice. The instance is kept so that SyncLocked can tell a later attachment under the same path.
void RecordingBus::LearnLocked(const std::string& path) {
    const auto info = inner_.Describe(path);
    file_.Write(InterfaceLine("arrive", path));
    present_.emplace_back(path, Known{info ? info->Instance : std::string()});
}

// Brings the file up to date with a fresh listing; the caller holds `mutex_`. Departures are
// written before arrivals, then the list if it changed. With a and b present and a and c listed,
// it writes `leave` b, `arrive` c and `list` a c.
void RecordingBus::SyncLocked(const std::vector<std::string>& paths) {
    // Gone, or back as another attachment under the same path.
    for (auto it = present_.begin(); it != present_.end();) {
        bool gone = std::find(paths.begin(), paths.end(), it->first) == paths.end();
        // A path still listed counts as gone when its instance differs from the known one. Erasing
        // it here makes the loop below write its `arrive`, so a replug shows as both. Without a
        // known instance, or when the bus cannot describe the path now, it counts as still there.
        if (!gone && !it->second.instance.empty()) {
            const auto info = inner_.Describe(it->first);
            gone = info && info->Instance != it->second.instance;
        }
        if (gone) {
            file_.Write("leave " + EscapeToken(it->first) + Time());
            it = present_.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::string& path : paths) {
        if (std::none_of(present_.begin(), present_.end(),
                         [&](const auto& known) { return known.first == path; })) {
            LearnLocked(path);
        }
    }
    // The comparison includes the order, so the same paths in another order are written again,
    // while repeated identical listings add nothing to the file. A replug under the same path
    // changes no list and shows in its `leave` and `arrive` alone.
    if (paths != listed_) {
        std::string line = "list";
        for (const std::string& path : paths) {
            line += " " + EscapeToken(path);
        }
        file_.Write(line + Time());
        listed_ = paths;
    }
}

// The changes are written before the paths are returned, so an interface's `arrive` stands in the
// file ahead of what this caller then does with it.
std::vector<std::string> RecordingBus::Enumerate() {
    std::vector<std::string> paths = inner_.Enumerate();
    std::lock_guard lock(mutex_);
    SyncLocked(paths);
    return paths;
}

// Opens on the inner bus before taking the lock, then writes the outcome, failures included. The
// caller gets a Device around the inner one, so its later exchanges are recorded too.
std::unique_ptr<HidDevice> RecordingBus::Open(const std::string& path, OpenMode mode) {
    std::unique_ptr<HidDevice> device = inner_.Open(path, mode);
    {
        std::lock_guard lock(mutex_);
        // An interface opened without being listed first (its arrival told by an event).
        if (std::none_of(present_.begin(), present_.end(),
                         [&](const auto& known) { return known.first == path; }) &&
            inner_.Describe(path)) {
            // Puts the `arrive` ahead of the `open` line. `listed_` stays as it is, so the next
            // Enumerate writes a list if this path changes it. A path the bus cannot describe is
            // not entered, and its `open` line stands alone.
            LearnLocked(path);
        }
        std::string line = "open " + EscapeToken(path) +
                           (mode == OpenMode::Query ? " query" : " read") +
                           (device ? " ok" : " fail");
        if (!device) {
            if (const std::string error = inner_.LastError(); !error.empty()) {
                line += " error=" + EscapeToken(error);
            }
        }
        file_.Write(line + Time());
    }
    if (!device) {
        return nullptr;
    }
    return std::make_unique<Device>(std::move(device), *this, path);
}

// Devices write through here. Taking the time and writing under one lock keeps the lines of
// several threads whole and their times in file order. A caller must not hold `mutex_` already.
void RecordingBus::Exchange(const std::string& line) {
    std::lock_guard lock(mutex_);
    file_.Write(line + Time());
}

}  // namespace kestrun
