// SPDX-License-Identifier: Apache-2.0
// Where records go: the default database of the user, a file, or a server's URI.
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "records/record_store.h"
#include "text/utf8_path.h"

namespace kestrun::records {

namespace {

// Works out where records are kept, from the environment or from the value a user gives. The
// default database lies in the user's data folder, found through XDG_DATA_HOME or else HomeFolder,
// and the default spool lies beside it. ParseDestination sorts a value into the default, a file or
// a PostgreSQL URI, and refuses URIs that carry a password, without connecting or creating
// anything. StartOfToday gives the last local midnight in the records' UTC form.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/tmp";
}

// Whether the URI's user part ("user:secret@") holds a password.
bool UriHasPassword(const std::string& uri) {
    const std::size_t start = uri.find("://") + 3;
    const std::size_t end = uri.find_first_of("/?", start);
    const std::string authority = uri.substr(start, end == std::string::npos ? end : end - start);
    const std::size_t at = authority.rfind('@');
    return at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos;
}

}  // namespace

std::string DefaultDatabase() {
    std::string data;
    // A relative XDG_DATA_HOME is ignored, as if it were unset; otherwise the records would depend
    // on the working directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        data = xdg;
    } else {
        data = HomeFolder() + "/.local/share";
    }
    return data + "/kestrun/records.sqlite";
}

std::string DefaultSpool() {
    return PathToUtf8(PathFromUtf8(DefaultDatabase()).parent_path() / "spool.sqlite");
}

std::optional<Destination> ParseDestination(const std::string& value, std::string& error) {
    Destination destination;
    if (value.empty()) {
        destination.target = DefaultDatabase();
        return destination;
    }
    if (!IsServerUri(value)) {
        std::error_code ec;
        // With `ec` given, a path that does not exist yields false instead of an exception, so a
        // database file yet to be created is accepted.
        if (std::filesystem::is_directory(PathFromUtf8(value), ec)) {
            error = "'" + value + "' is a folder, not a database file";
            return std::nullopt;
        }
        destination.target = value;
        return destination;
    }
    const std::string never =
        "the URI holds a password: give it in ~/.pgpass, PGPASSFILE or PGPASSWORD, never on the "
        "command line";
    // Checked before libpq parses the value, so that its error text cannot repeat a password found
    // here.
    if (UriHasPassword(value)) {
        error = never;
        return std::nullopt;
    }
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(value.c_str(), &parse_error);
    if (options == nullptr) {
        error = "not a PostgreSQL URI: " +
                std::string(parse_error != nullptr ? parse_error : "out of memory");
        // libpq ends its messages with a line break, which would split the caller's error line.
        while (!error.empty() && error.back() == '\n') {
            error.pop_back();
        }
        PQfreemem(parse_error);
        return std::nullopt;
    }
    bool password = false;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        password = password || (std::string(option->keyword) == "password" &&
                                option->val != nullptr && option->val[0] != '\0');
    }
    PQconninfoFree(options);
    if (password) {
        error = never;
        return std::nullopt;
    }
    destination.kind = Destination::Kind::Postgres;
    destination.target = value;
    return destination;
}

std::string StartOfToday() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Lets mktime decide whether summer time held at midnight; on the day of a change it may
    // differ from now. At 10:00 in a zone two hours ahead of UTC the result is 22:00 UTC of the
    // day before.
    local.tm_isdst = -1;
    return UtcTime(std::chrono::system_clock::from_time_t(std::mktime(&local)));
}

}  // namespace kestrun::records
