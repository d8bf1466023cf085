/*
 * Turns the command line into a ServerConfig, or into an error text when something is refused. The
 * first argument picks the mode; the two server modes then each hand parseOptions a table that
 * maps option names to setters. A setter checks its text, writes the result into the config and
 * reports whether the value was acceptable. Checks that span several options, such as required
 * ones or the TLS pair, run after the whole line is read. The usage texts at the end are kept by
 * hand and have to agree with the tables and the defaults.
 */
#include "serverconfig.h"

#include "apidefaults.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>

namespace zv::tavrin::server {

namespace {

// Accepts plain decimal digits alone, which shuts out the signs and leading spaces that strtoull
// would take. `value` may be overwritten even when the result is false, so callers use it just on
// success.
bool parseUnsigned(const std::string& text, unsigned long long maximum, unsigned long long& value)
{
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so anything longer is
    // refused, leading zeros included.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull reports overflow through errno but never clears it, so a leftover error would make
    // a good number look bad. A 20-digit text such as 99999999999999999999 is caught this way.
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value <= maximum;
}

bool parseFlag(const std::string& text, bool& value)
{
    if (text != "0" && text != "1")
        return false;
    value = text == "1";
    return true;
}

bool parseIPv4(const std::string& text)
{
    in_addr address {};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool parseListen(const std::string& text, ServerConfig::ListenAddress& out)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    unsigned long long port = 0;
    out.host = text.substr(0, colon);
    if (!parseIPv4(out.host) || !parseUnsigned(text.substr(colon + 1), 65535, port))
        return false;
    out.port = static_cast<std::uint16_t>(port);
    return true;
}

// Takes 0, which leaves the choice of port to the server, or 1024 to 65535; for example 80 is
// refused and 1024 accepted. `port` changes only on success.
bool parseRecvPort(const std::string& text, std::uint16_t& port)
{
    unsigned long long value = 0;
    if (!parseUnsigned(text, 65535, value) || (value != 0 && value < 1024))
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// A positive number of seconds, at most `maximum`.
bool parseSeconds(const std::string& text, unsigned long long maximum, unsigned long long& value)
{
    return parseUnsigned(text, maximum, value) && value > 0;
}

bool parseBufferSize(const std::string& text, std::uint64_t& size)
{
    // Zero is refused because in reportBufferSize it already means that the real sizes are
    // reported.
    unsigned long long value = 0;
    if (!parseUnsigned(text, UINT32_MAX, value) || value == 0)
        return false;
    size = value;
    return true;
}

using Setter = std::function<bool(ServerConfig&, const std::string&)>;

// One row of an option table. For an option without a value, `set` is called with an empty text.
// When it returns false, parsing of the whole line ends with an error.
struct OptionSpec
{
    bool takesValue;
    Setter set;
    // What a refused value lacks, told after it; empty when the value says enough.
    const char* requirement = "";
};

// An option whose value is a text kept in `member`; an empty one is refused.
OptionSpec textOption(std::string ServerConfig::*member)
{
    // The pointer to member lets one setter serve many text fields. The text is stored before the
    // check, which does no harm because a refusal discards the whole config.
    return {true, [member](ServerConfig& c, const std::string& v) {
                c.*member = v;
                return !v.empty();
            }};
}

// A folder given as an absolute path: a relative one would name another folder
// whenever the server is started from elsewhere. `add` keeps it.
OptionSpec absolutePathOption(std::function<void(ServerConfig&, const std::string&)> add)
{
    return {true,
            [add = std::move(add)](ServerConfig& c, const std::string& v) {
                // The check for empty text must come first, since front() on an empty string is
                // undefined.
                if (v.empty() || v.front() != '/')
                    return false;
                add(c, v);
                return true;
            },
            "must be an absolute path"};
}

// A time in seconds on the command line, kept in milliseconds.
OptionSpec millisecondsOption(int ServerConfig::*member)
{
    return {true, [member](ServerConfig& c, const std::string& v) {
                unsigned long long seconds = 0;
                // The limit of one hour gives at most 3600000 ms, which fits an int with room to
                // spare.
                if (!parseSeconds(v, 3600, seconds))
                    return false;
                c.*member = static_cast<int>(seconds * 1000);
                return true;
            }};
}

// A positive number of at most `maximum`, for caps that tests lower.
OptionSpec capOption(std::uint64_t ServerConfig::*member, std::uint64_t maximum)
{
    return {true, [member, maximum](ServerConfig& c, const std::string& v) {
                unsigned long long value = 0;
                // The maximums passed in the standalone table equal the defaults in ServerConfig,
                // so these options can lower a cap but not raise it. When a default grows, its
                // maximum has to grow with it.
                if (!parseUnsigned(v, maximum, value) || value == 0)
                    return false;
                c.*member = value;
                return true;
            }};
}

// A positive number of seconds, at most a year.
OptionSpec secondsOption(std::uint64_t ServerConfig::*member)
{
    return {true, [member](ServerConfig& c, const std::string& v) {
                unsigned long long seconds = 0;
                if (!parseSeconds(v, 365ull * 24 * 60 * 60, seconds))
                    return false;
                c.*member = seconds;
                return true;
            }};
}

// A positive count on the command line.
OptionSpec countOption(std::size_t ServerConfig::*member)
{
    return {true, [member](ServerConfig& c, const std::string& v) {
                unsigned long long value = 0;
                // Unlike the caps above, the limit of 1000000 lies far over the default of 64, so
                // these counts can be raised as well as lowered.
                if (!parseUnsigned(v, 1000000, value) || value == 0)
                    return false;
                c.*member = static_cast<std::size_t>(value);
                return true;
            }};
}

// Walks the arguments from index `first`, and stops at the first failure with `error` set. A
// repeated option runs its setter again: a plain field keeps the last value, while --listen and
// --root collect every one.
bool parseOptions(const std::map<std::string, OptionSpec>& specs, int argc, const char* const* argv, int first,
                  bool strict, ServerConfig& config, std::string& error, std::vector<std::string>& warnings)
{
    for (int i = first; i < argc; ++i) {
        const std::string option = argv[i];
        const auto spec = specs.find(option);
        if (spec == specs.end()) {
            if (strict) {
                error = "Unknown option: " + option;
                return false;
            }
            // Just the name is skipped, because it is not known whether a value follows. With an
            // unknown "--new 5", the 5 is then looked up as an option too and gets a warning of
            // its own.
            warnings.push_back("Ignoring unknown option: " + option);
            continue;
        }
        std::string value;
        if (spec->second.takesValue) {
            if (i + 1 >= argc) {
                error = "Missing value for " + option;
                return false;
            }
            // The next argument is taken whatever it looks like, so "--log --root" sets the log
            // path to "--root". Advancing `i` keeps the value from being read as an option.
            value = argv[++i];
        }
        if (!spec->second.set(config, value)) {
            error = "Invalid value for " + option + ": " + value;
            // Gives, for example, "Invalid value for --root: data (must be an absolute path)".
            if (*spec->second.requirement != '\0')
                error += std::string(" (") + spec->second.requirement + ")";
            return false;
        }
    }
    return true;
}

// The Local server's command line ("server ..."), which the client gives in full:
// unknown options are only warned about, but every one of `required` must be there.
bool parseLocal(int argc, const char* const* argv, ServerConfig& config, std::string& error,
                std::vector<std::string>& warnings)
{
    // The order matters: seen[i] records whether required[i] was given, and the setters below use
    // fixed indices. A new name belongs at the end, or the indices must be changed with it.
    static const char* const required[] = {"--pre-established-listener",
                                           "--pre-established-connection",
                                           "--recv-port",
                                           "--recv-nat-traversal",
                                           "--trace-packets",
                                           "--client-revision"};
    bool seen[std::size(required)] = {};
    // Builds a setter for an inherited descriptor. It writes through references to the field and
    // its mark instead of the config passed in; both outlive the table, which is local to this
    // function.
    const auto fd = [](int& target, bool& mark) {
        return [&target, &mark](ServerConfig&, const std::string& text) {
            unsigned long long value = 0;
            // 0x7fffffff is the largest value a 32-bit int holds, so the cast below cannot change
            // the number. Negative descriptors already fail on the minus sign.
            if (!parseUnsigned(text, 0x7fffffff, value))
                return false;
            target = static_cast<int>(value);
            mark = true;
            return true;
        };
    };
    const std::map<std::string, OptionSpec> specs = {
        {"--pre-established-listener", {true, fd(config.listenerFd, seen[0])}},
        {"--pre-established-connection", {true, fd(config.connectionFd, seen[1])}},
        {"--recv-port",
         {true, [&](ServerConfig& c, const std::string& v) { return (seen[2] = parseRecvPort(v, c.recvPort)); }}},
        {"--recv-nat-traversal",
         {true, [&](ServerConfig& c, const std::string& v) { return (seen[3] = parseFlag(v, c.natTraversal)); }}},
        {"--trace-packets",
         {true, [&](ServerConfig& c, const std::string& v) { return (seen[4] = parseFlag(v, c.tracePackets)); }}},
        {"--client-revision",
         {true,
          [&](ServerConfig& c, const std::string& v) {
              unsigned long long value = 0;
              // The revision is kept as text; the number parsed from it serves only to check that
              // it consists of digits and fits 64 bits.
              c.clientRevision = v;
              return (seen[5] = parseUnsigned(v, ~0ull, value));
          }}},
        {"--log", textOption(&ServerConfig::logPath)},
        {"--report-buffer-size",
         {true, [](ServerConfig& c, const std::string& v) { return parseBufferSize(v, c.reportBufferSize); }}},
        {"--disable-telemetry", {false, [](ServerConfig& c, const std::string&) { return c.disableTelemetry = true; }}},
    };
    // Index 2 skips the program name and the command. Passing false for `strict` turns unknown
    // options into warnings, so a client may send options this server does not know.
    if (!parseOptions(specs, argc, argv, 2, false, config, error, warnings))
        return false;
    // Names the first missing option in the order of the array, not all of them.
    for (std::size_t i = 0; i < std::size(required); ++i) {
        if (!seen[i]) {
            error = std::string("Missing option ") + required[i];
            return false;
        }
    }
    return true;
}

// The options of "standalone".
std::map<std::string, OptionSpec> standaloneOptions()
{
    using ListenAddress = ServerConfig::ListenAddress;
    // No setter here captures local state; each writes only into the config it is given, so the
    // table can be returned and outlive this call.
    return {
        {"--help", {false, [](ServerConfig& c, const std::string&) { return c.helpStandalone = true; }}},
        {"--listen",
         {true,
          [](ServerConfig& c, const std::string& v) {
              // Parsed into a scratch address, so a refused value adds no entry to the list.
              ListenAddress address;
              if (!parseListen(v, address))
                  return false;
              c.listen.push_back(address);
              return true;
          }}},
        {"--tls-cert", textOption(&ServerConfig::tlsCert)},
        {"--tls-key", textOption(&ServerConfig::tlsKey)},
        {"--root", absolutePathOption([](ServerConfig& c, const std::string& v) { c.roots.push_back(v); })},
        {"--users", textOption(&ServerConfig::usersFile)},
        {"--state-dir", absolutePathOption([](ServerConfig& c, const std::string& v) { c.stateDir = v; })},
        {"--recv-port", {true, [](ServerConfig& c, const std::string& v) { return parseRecvPort(v, c.recvPort); }}},
        {"--recv-address",
         {true,
          [](ServerConfig& c, const std::string& v) {
              // Stored before it is checked; on a refusal parse returns no config, so the bad
              // address goes no further.
              c.recvAddress = v;
              return parseIPv4(v);
          }}},
        {"--server-name", textOption(&ServerConfig::serverName)},
        {"--external-address", textOption(&ServerConfig::externalAddress)},
        {"--log", textOption(&ServerConfig::logPath)},
        {"--report-buffer-size",
         {true, [](ServerConfig& c, const std::string& v) { return parseBufferSize(v, c.reportBufferSize); }}},
        {"--trace-packets", {true, [](ServerConfig& c, const std::string& v) { return parseFlag(v, c.tracePackets); }}},
        {"--frame-deadline", millisecondsOption(&ServerConfig::frameDeadlineMs)},
        {"--login-deadline", millisecondsOption(&ServerConfig::loginDeadlineMs)},
        {"--login-max-delay", millisecondsOption(&ServerConfig::loginMaxDelayMs)},
        {"--max-destinations-per-user", countOption(&ServerConfig::maxDestinationsPerUser)},
        {"--max-transfers-per-user", countOption(&ServerConfig::maxTransfersPerUser)},
        {"--max-manifest-items-per-user", capOption(&ServerConfig::maxManifestItemsPerUser, 500000)},
        {"--max-manifest-bytes-per-user", capOption(&ServerConfig::maxManifestBytesPerUser, 64u * 1024u * 1024u)},
        {"--max-part-file-bytes-per-user", capOption(&ServerConfig::maxPartFileBytesPerUser, 64u * 1024u * 1024u)},
        {"--max-kept-result-bytes-per-user",
         capOption(&ServerConfig::maxKeptResultBytesPerUser, 256u * 1024u * 1024u)},
        {"--max-data-connections-per-address", capOption(&ServerConfig::maxDataConnectionsPerAddress, 32)},
        {"--max-kept-result-bytes", capOption(&ServerConfig::maxKeptResultBytes, 1024u * 1024u * 1024u)},
        {"--keep-part-files", secondsOption(&ServerConfig::keepPartFilesSeconds)},
        {"--credential-idle-limit", secondsOption(&ServerConfig::credentialIdleSeconds)},
        {"--credential-first-use-limit", secondsOption(&ServerConfig::credentialFirstUseSeconds)},
    };
}

// What a standalone server needs besides valid options: roots, users, and TLS on
// any address other than the loopback one. Adds the default listen address.
bool completeStandalone(ServerConfig& config, std::string& error)
{
    // The default goes in before the TLS check below, which therefore sees the final list. Being a
    // loopback address, it needs no certificate.
    if (config.listen.empty())
        config.listen.push_back({"127.0.0.1", kDefaultApiPort});
    if (config.roots.empty()) {
        error = "At least one --root is required";
        return false;
    }
    if (config.usersFile.empty()) {
        error = "--users is required";
        return false;
    }
    // True when exactly one of the two is set. After this, testing the certificate alone tells
    // whether TLS is configured.
    if (config.tlsCert.empty() != config.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (config.tlsCert.empty()) {
        for (const auto& address : config.listen) {
            if (address.host != "127.0.0.1") {
                error = "Listening on " + address.host + " needs --tls-cert and --tls-key";
                return false;
            }
        }
    }
    return true;
}

} // namespace

std::optional<ServerConfig> ServerConfig::parse(int argc, const char* const* argv, std::string& error,
                                                std::vector<std::string>& warnings)
{
    ServerConfig config;
    // Without a command, the result is the help mode and not an error.
    if (argc < 2) {
        config.mode = Mode::Help;
        return config;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        config.mode = Mode::Help;
        return config;
    }
    // Arguments after this command, as after the help ones, are not looked at.
    if (command == "hash-password") {
        config.mode = Mode::HashPassword;
        return config;
    }
    if (command == "server") {
        config.mode = Mode::Local;
        if (!parseLocal(argc, argv, config, error, warnings))
            return std::nullopt;
        return config;
    }
    if (command == "standalone") {
        config.mode = Mode::Standalone;
        // Strict here, so a mistyped option stops the start instead of being ignored.
        if (!parseOptions(standaloneOptions(), argc, argv, 2, true, config, error, warnings))
            return std::nullopt;
        // Must come before completeStandalone, or "standalone --help" would fail for want of
        // --root and --users. The options themselves have been checked by now, so a bad one is
        // still an error beside --help.
        if (config.helpStandalone)
            return config;
        if (!completeStandalone(config, error))
            return std::nullopt;
        return config;
    }
    error = "Unknown command: " + command;
    return std::nullopt;
}

std::string ServerConfig::usage()
{
    return "Usage:\n"
           "  tavrin-embedded-server standalone [options]   run as a remote location (see standalone --help)\n"
           "  tavrin-embedded-server hash-password          read a password on stdin, print its passwordHash\n"
           "  tavrin-embedded-server server ...             the Local server, started by the Tavrin client\n";
}

std::string ServerConfig::standaloneUsage()
{
    // The port is spliced in from the constant, so the text follows it. The other defaults and
    // limits are written out in the text, such as 64, 30 and 86400, and need editing whenever
    // ServerConfig or the option table changes.
    const std::string port = std::to_string(kDefaultApiPort);
    return "Usage: tavrin-embedded-server standalone --root PATH --users FILE [options]\n"
           "\n"
           "Runs a Tavrin server that clients add as a location (address and API port).\n"
           "\n"
           "Options:\n"
           "  --listen ADDR:PORT        API listener, repeatable (default 127.0.0.1:" +
        port +
        ")\n"
        "  --tls-cert FILE           PEM certificate chain; with --tls-key required for any\n"
        "  --tls-key FILE            listener not on 127.0.0.1 (clients verify it)\n"
        "  --root PATH               absolute path of a served folder, repeatable (one at least)\n"
        "  --users FILE              users file, JSON, not readable by others (required)\n"
        "  --state-dir DIR           absolute path of the state folder (made with mode 0700)\n"
        "  --recv-port N             receiver port, UDP and TCP (default 0: with a state folder\n"
        "                            the last run's port when it is free, else any free port)\n"
        "  --recv-address ADDR       receiver bind address (default 0.0.0.0)\n"
        "  --server-name NAME        shown to clients (default: the host name)\n"
        "  --external-address HOST[:PORT]  host of created download links\n"
        "  --log PATH                append the log to PATH\n"
        "  --max-destinations-per-user N  destinations one user holds at once (default 64); beyond\n"
        "                            it the user's oldest unused one goes\n"
        "  --max-transfers-per-user N  unfinished transfers one user may have (default 64)\n"
        "  --trace-packets 0|1       log every packet and data-connection message\n"
        "  --report-buffer-size N    report N as the receiver's socket buffer sizes (tests)\n"
        "  --frame-deadline S        seconds a frame may take from first to last byte (default 30; tests)\n"
        "  --login-deadline S        seconds a connection may take from accept to login (default 30; tests)\n"
        "  --login-max-delay S       longest wait for a login's outcome after failures (default 30; tests)\n"
        "  --keep-part-files S       seconds part files of a stopped transfer are kept (default 86400; tests)\n"
        "  --credential-idle-limit S  seconds a receive credential lives without a login (default 86400; tests)\n"
        "  --credential-first-use-limit S  seconds a receive credential lives before its first login\n"
        "                            (default 600; tests)\n"
        "  --max-data-connections-per-address N  data connections served at once from one address\n"
        "                            (default and most 32; tests)\n"
        "  --max-manifest-items-per-user N  items of one user's manifests (default and most 500000; tests)\n"
        "  --max-manifest-bytes-per-user N  bytes of one user's manifest state (default and most 64 MiB; tests)\n"
        "  --max-part-file-bytes-per-user N  bytes of one receiving user's part-file records (default and\n"
        "                            most 64 MiB; tests)\n"
        "  --max-kept-result-bytes-per-user N  bytes of unfetched job results of one user (default and\n"
        "                            most 256 MiB; tests)\n"
        "  --max-kept-result-bytes N  bytes of unfetched job results of all users (default and most\n"
        "                            1 GiB; tests)\n"
        "\n"
        "Users file:\n"
        "  {\"users\": [{\"userName\": \"alice\", \"passwordHash\": \"pbkdf2-sha256$...\",\n"
        "              \"superuser\": false, \"readOnly\": false, \"roots\": [\"/srv/data/alice\"]}]}\n"
        "  Make each passwordHash with: tavrin-embedded-server hash-password < password.txt\n"
        "  \"roots\" (optional) narrows the --root list for that user.\n"
        "\n"
        "Example (a remote location on this machine's address, port " +
        port +
        "):\n"
        "  tavrin-embedded-server standalone --listen 192.0.2.10:" +
        port +
        " --tls-cert cert.pem \\\n"
        "      --tls-key key.pem --root /srv/data --users users.json --state-dir /var/lib/tavrin\n";
}

} // namespace zv::tavrin::server
