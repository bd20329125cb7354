// varnholtsample-call: log on, make one signed call, print its result, log out.
// A tool for operators and scripts, built on the client library.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"

namespace {

// The text repeats defaults and rules that live elsewhere: the server and user of Options, the
// order of sources in Password, the exit codes of main and Run. A change there has to be made here
// too.
constexpr const char* kUsage =
    "Usage: varnholtsample-call [OPTION...] Service.Method [ARG...]\n"
    "\n"
    "Logs on, calls Service.Method with the ARGs as a JSON array (each ARG a\n"
    "text), prints the result and logs out. A result that is JSON text (as\n"
    "Calculator.ListPeople answers) is printed parsed and indented.\n"
    "\n"
    "  --server URL          the server (default http://127.0.0.1:8080/; https:// too)\n"
    "  --ca-file FILE        trust the CAs in FILE (PEM) for an https:// server,\n"
    "                        instead of the system's trust store\n"
    "  --user NAME           the account to log on as (default REVeduro)\n"
    "  --password-file FILE  the password is the first line of FILE\n"
    "  --password-env VAR    the password is in the environment variable VAR\n"
    "  --json                take each ARG as a JSON value (42, true, \"a\", [1]) instead\n"
    "  -h, --help            this text\n"
    "\n"
    "Account administration, against the server's admin listener instead:\n"
    "  varnholtsample-call --admin URL [--token-file FILE] COMMAND [NAME]\n"
    "    accounts          list the accounts: group, open sessions, last logon\n"
    "    remove NAME       remove the account; its sessions close at once\n"
    "    password NAME     set its password (taken as a logon's is, below; at least\n"
    "                      the server's min_password_length characters, 12 unless\n"
    "                      set); its sessions close\n"
    "    sessions NAME     list its open sessions\n"
    "    close NAME        close them\n"
    "  --token-file FILE     the admin token (admin_token_file), else\n"
    "                        $VARNHOLTSAMPLE_ADMIN_TOKEN; needed when the listener is\n"
    "                        not on loopback\n"
    "\n"
    "Without --password-file or --password-env the password is taken from\n"
    "VARNHOLTSAMPLE_PASSWORD, or else asked for on the terminal. It is never an\n"
    "argument, where ps would show it to every user of the machine.\n"
    "\n"
    "Each logon shows the server the device token it gave this user at an\n"
    "earlier logon of that account, so that someone guessing passwords from the\n"
    "same address cannot lock this user out. The tokens are kept, one per server\n"
    "and account, in $XDG_STATE_HOME/varnholtsample/device-tokens (else\n"
    "~/.local/state/varnholtsample/device-tokens), mode 600; delete it to forget them.\n"
    "\n"
    "Examples, against `make run`:\n"
    "  VARNHOLTSAMPLE_PASSWORD=qwertyz varnholtsample-call Calculator.help\n"
    "  VARNHOLTSAMPLE_PASSWORD=qwertyz varnholtsample-call Calculator.ListPeople ''\n"
    "\n"
    "Exit status: 0 when the call succeeded, 1 when the server could not be\n"
    "reached or refused the logon or the call (its error text is printed),\n"
    "2 for a usage error.\n";

// What the command line asked for, as ParseArguments fills it. An empty admin means an ordinary
// call, and then method has the form Service.Method.
struct Options {
  std::string server = "http://127.0.0.1:8080/";
  std::string user = "REVeduro";
  std::string password_file;
  std::string password_env;
  std::string ca_file;
  bool json_args = false;
  std::string admin;       // the admin listener's URL: account administration
  std::string token_file;
  std::string method;  // with --admin: the command
  std::vector<std::string> args;
};

// Kept apart from other errors because main answers it with exit status 2 and a pointer to --help.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Walks argv once, left to right; options must stand before the method. Checks on the whole line
// come after the loop, because --admin decides what counts as a method.
Options ParseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // So "Calculator.help --json" passes the text --json to the method and leaves json_args false.
    if (!o.method.empty()) {  // everything after the method is an argument
      o.args.push_back(a);
      continue;
    }
    std::optional<std::string> inline_value;
    if (a.starts_with("--") && a.find('=') != std::string::npos) {
      // The split is at the first =, so --user=a=b gives the value a=b.
      inline_value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
    }
    // Taking the next word moves the loop's own i, so that word is not read as an option. Whatever
    // it is, it counts as the value, even if it starts with a dash.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--server") {
      o.server = value();
    } else if (a == "--ca-file") {
      o.ca_file = value();
    } else if (a == "--user") {
      o.user = value();
    } else if (a == "--password-file") {
      o.password_file = value();
    } else if (a == "--password-env") {
      o.password_env = value();
    } else if (a == "--json") {
      o.json_args = true;
    } else if (a == "--admin") {
      o.admin = value();
    } else if (a == "--token-file") {
      o.token_file = value();
    } else if (a == "--password") {
      // --password=x was split above, so it lands here too and the message does not repeat x.
      throw UsageError("a password is never taken as an argument: use --password-file, "
                       "--password-env or VARNHOLTSAMPLE_PASSWORD");
    } else if (a.starts_with("-")) {
      throw UsageError("unknown option " + a);
    } else {
      o.method = a;
    }
  }
  // Admin commands have no dot and would fail the Service.Method test below, so they are checked
  // first and return from here.
  if (!o.admin.empty()) {
    static const std::vector<std::pair<std::string, size_t>> kCommands = {
        {"accounts", 0}, {"remove", 1}, {"password", 1}, {"sessions", 1}, {"close", 1}};
    for (const auto& [name, args] : kCommands)
      if (o.method == name) {
        if (o.args.size() != args)
          throw UsageError(name + (args ? " takes the account's name" : " takes no argument"));
        return o;
      }
    throw UsageError(o.method.empty() ? "no command given for --admin"
                                      : "unknown command " + o.method + " (accounts, remove, password, sessions, close)");
  }
  if (o.method.empty()) throw UsageError("no Service.Method given");
  const size_t dot = o.method.find('.');
  // Refuses ".help", "Calculator." and "help"; "A.b.c" passes, since only the first dot is looked
  // at. Run puts the name into the request path, so the character set keeps out slashes, spaces
  // and question marks.
  if (dot == 0 || dot == std::string::npos || dot + 1 == o.method.size() ||
      o.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.") !=
          std::string::npos)
    throw UsageError("\"" + o.method + "\" is not of the form Service.Method");
  if (!o.password_file.empty() && !o.password_env.empty())
    throw UsageError("give --password-file or --password-env, not both");
  return o;
}

// Asks on the terminal with echo off; nullopt when there is no terminal.
std::optional<std::string> AskPassword(const std::string& prompt) {
  // The terminal device is opened by name, so the prompt works even when standard input and output
  // are redirected.
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (!tty) return std::nullopt;
  std::fputs(prompt.c_str(), tty);
  std::fflush(tty);
  termios old{};
  const bool restore = tcgetattr(fileno(tty), &old) == 0;
  if (restore) {
    termios quiet = old;
    // Only ECHO goes, so line editing still works. TCSAFLUSH also drops what was typed before the
    // prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  std::string line;
  // c is an int so that EOF differs from every byte value. At end of input the text so far is
  // returned, which may be empty.
  for (int c; (c = std::fgetc(tty)) != EOF && c != '\n';) line += static_cast<char>(c);
  if (restore) tcsetattr(fileno(tty), TCSAFLUSH, &old);
  std::fputs("\n", tty);
  std::fclose(tty);
  return line;
}

// Sources in order: the file, the named variable, VARNHOLTSAMPLE_PASSWORD, the terminal. A source
// that was asked for by name and fails throws instead of falling through to the next.
std::string Password(const Options& o) {
  if (!o.password_file.empty()) {
    std::ifstream in(o.password_file);
    if (!in) throw std::runtime_error("cannot read the password file " + o.password_file);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  const std::string var = o.password_env.empty() ? "VARNHOLTSAMPLE_PASSWORD" : o.password_env;
  // A variable that is set but empty counts: it gives an empty password and no prompt.
  if (const char* v = std::getenv(var.c_str())) return v;
  if (!o.password_env.empty()) throw std::runtime_error("the environment variable " + var + " is not set");
  if (auto typed = AskPassword("Password of " + o.user + " at " + o.server + ": ")) return *typed;
  throw UsageError("no password: set VARNHOLTSAMPLE_PASSWORD, or use --password-file or "
                   "--password-env (there is no terminal to ask on)");
}

// Writes v from the cursor's place on; indent is the column of its closing bracket, and members
// stand two further in. For {"a":[1]} the inner call gets indent 2, so the 1 stands at column 4
// and its ] at column 2. Empty objects and arrays fall to the last branch and print as {} and [].
void PrettyPrint(std::ostream& os, const boost::json::value& v, int indent = 0) {
  const std::string pad(static_cast<size_t>(indent) + 2, ' '), end(static_cast<size_t>(indent), ' ');
  if (v.is_object() && !v.get_object().empty()) {
    os << "{\n";
    bool first = true;
    for (const auto& [k, x] : v.get_object()) {
      // The comma goes in front of each member but the first, so none trails. Serialising the key
      // quotes and escapes it.
      os << (first ? "" : ",\n") << pad << boost::json::serialize(boost::json::string(k)) << ": ";
      PrettyPrint(os, x, indent + 2);
      first = false;
    }
    os << "\n" << end << "}";
  } else if (v.is_array() && !v.get_array().empty()) {
    os << "[\n";
    bool first = true;
    for (const auto& x : v.get_array()) {
      os << (first ? "" : ",\n") << pad;
      PrettyPrint(os, x, indent + 2);
      first = false;
    }
    os << "\n" << end << "]";
  } else {
    os << boost::json::serialize(v);
  }
}

// The result as a person reads it: a text as it is (parsed and indented when
// it holds a JSON object or array), anything else as JSON.
void PrintResult(const boost::json::value& v) {
  // Only an object or array inside a text is unpacked: the text [1] is printed as an indented
  // list, while 42 or a broken [1 is printed as it came.
  if (v.is_string()) {
    const std::string_view text = v.get_string();
    boost::system::error_code ec;
    boost::json::value inner = boost::json::parse(text, ec);
    if (!ec && (inner.is_object() || inner.is_array())) {
      PrettyPrint(std::cout, inner);
      std::cout << "\n";
    } else {
      std::cout << text << "\n";
    }
    return;
  }
  PrettyPrint(std::cout, v);
  std::cout << "\n";
}

// The server's reason in an error answer: errorText, else the body.
std::string Reason(const vh::client::HttpAnswer& a) {
  boost::system::error_code ec;
  // A body that is not JSON sets ec instead of throwing, and then the body itself is the reason.
  boost::json::value v = boost::json::parse(a.body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.get_object();
    if (auto* t = o.if_contains("errorText"); t && t->is_string()) return std::string(t->get_string());
  }
  return a.body.empty() ? "(no text)" : a.body;
}

std::string PercentEncoded(std::string_view s) {
  std::string out;
  // c must be unsigned: isalnum is undefined for negative values, and a byte such as 0xC3 has to
  // print as %C3. A slash becomes %2F, so it adds no path segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Device tokens, one line per server and account: "SERVER\tACCOUNT\tTOKEN",
// the account in lower case, the newest first. Only this user may read the
// file: a token lets its holder's wrong passwords count apart from its
// address's.
class DeviceTokenFile {
 public:
  // Bounds both reading and writing. Read takes less than 1 MiB, which leaves 64 lines about 16384
  // bytes each.
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxToken = 256;

  // Relative or empty paths are passed over. With neither variable usable dir_ stays empty, which
  // turns both reading and keeping off.
  DeviceTokenFile() {
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/')
      dir_ = std::filesystem::path(x) / "varnholtsample";
    else if (const char* h = std::getenv("HOME"); h && *h == '/')
      dir_ = std::filesystem::path(h) / ".local" / "state" / "varnholtsample";
    if (!dir_.empty()) Read();
  }

  // The server must match exactly, the account in any case. An empty string means that no token is
  // on file.
  std::string Find(const std::string& server, const std::string& account) const {
    for (const Entry& e : entries_)
      if (e.server == server && e.account == Lower(account)) return e.token;
    return {};
  }

  // Keeps `token` for the pair and writes the file anew (a new file renamed
  // over the old, so a reader never sees half of one). A file that cannot be
  // written costs the next logon its token, not this call: it is said on
  // standard error and the call goes on.
  void Keep(const std::string& server, const std::string& account, const std::string& token) {
    // Only what a token can be: any server (or anyone between it and us
    // over plain HTTP) answers what it likes, and a file grown past what Read
    // takes would cost the tokens of every other server.
    if (dir_.empty() || token.empty() || token.size() > kMaxToken ||
        token.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-._~") !=
            std::string::npos)
      return;
    // The new entry goes first and the pair's old one is left out. With 64 others on file, the
    // first 63 stay and the last, the oldest, is dropped.
    std::vector<Entry> next{{server, Lower(account), token}};
    for (const Entry& e : entries_)
      if ((e.server != server || e.account != Lower(account)) && next.size() < kMaxEntries) next.push_back(e);
    std::string text;
    for (const Entry& e : next) text += e.server + "\t" + e.account + "\t" + e.token + "\n";
    try {
      // create_directories makes the parents with default modes; the last directory is made by
      // hand to get mode 0700. EEXIST is the usual case after the first run.
      std::filesystem::create_directories(dir_.parent_path());
      if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + dir_.string() + ": " + std::strerror(errno));
      // The temporary file lies in the same directory, so the rename stays within one file system.
      // mkstemp writes the unique name into temp, which is why temp is not const.
      std::string temp = (dir_ / "device-tokens.XXXXXX").string();
      const int fd = ::mkstemp(temp.data());  // mode 600
      if (fd < 0) throw std::runtime_error("cannot write in " + dir_.string() + ": " + std::strerror(errno));
      const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                           ::fsync(fd) == 0;
      ::close(fd);
      if (!written || std::rename(temp.c_str(), File().c_str()) != 0) {
        // Copied first, because remove may change errno.
        const std::string why = std::strerror(errno);
        std::remove(temp.c_str());
        throw std::runtime_error("cannot write " + File().string() + ": " + why);
      }
      // Updated only after the rename, so that memory and file agree.
      entries_ = std::move(next);
    } catch (const std::exception& e) {
      std::cerr << "varnholtsample-call: the device token is not kept: " << e.what() << "\n";
    }
  }

 private:
  struct Entry {
    std::string server, account, token;
  };
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::filesystem::path File() const { return dir_ / "device-tokens"; }

  void Read() {
    // Not through a link, and only a file no one else may read or write;
    // not waiting on whatever else may be there (a pipe opens only once
    // something writes to it).
    const int fd = ::open(File().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    std::string text;
    // The tests use the open descriptor, so the file checked is the file read. The mask 077 covers
    // group and others: mode 0600 passes, 0640 leaves 040 and is refused.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0 && st.st_size < 1 << 20) {
      text.resize(static_cast<size_t>(st.st_size));
      const ssize_t n = ::read(fd, text.data(), text.size());
      text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      std::cerr << "varnholtsample-call: " << File().string()
                << " is not a file of this user's alone (mode 600); its device tokens are not used\n";
    }
    ::close(fd);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line) && entries_.size() < kMaxEntries;) {
      // a and b are the first two tabs; b is npos when either is missing, and such a line is
      // skipped. The token is the rest of the line.
      const size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
      if (b == std::string::npos) continue;
      entries_.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
  }

  std::filesystem::path dir_;
  std::vector<Entry> entries_;
};

// The server as its tokens are filed: scheme, host, port and prefix.
std::string ServerKey(const vh::client::ServerAddress& s) {
  // Scheme and port are always written, so one host under http and https has two entries. Changing
  // this form would orphan the tokens already on file.
  return (s.tls ? "https://" : "http://") + s.host + ":" + std::to_string(s.port) + s.prefix;
}

// --admin: one request to the admin listener's /accounts, its answer printed.
int RunAdmin(const Options& o) {
  vh::client::Client client(vh::client::ParseServerAddress(o.admin), vh::client::TlsOptions{o.ca_file});
  std::string token;
  if (!o.token_file.empty()) {
    std::ifstream in(o.token_file);
    if (!in || !std::getline(in, token)) throw std::runtime_error("cannot read the token file " + o.token_file);
  } else if (const char* v = std::getenv("VARNHOLTSAMPLE_ADMIN_TOKEN")) {
    token = v;
  }
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  // Trailing white space is gone from the token by now, such as the carriage return of a CRLF
  // file. An empty token sends no Authorization header at all.
  vh::client::HeaderList headers;
  if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
  // ParseArguments has checked the argument count, so only the accounts command comes without a
  // name, and it does not use path.
  const std::string name = o.args.empty() ? std::string() : o.args[0];
  const std::string path = "/accounts/" + PercentEncoded(name);
  vh::client::HttpAnswer a;
  if (o.method == "accounts") {
    a = client.Request("GET", "/accounts", {}, headers);
  } else if (o.method == "remove") {
    a = client.Request("DELETE", path, {}, headers);
  } else if (o.method == "password") {
    // Password names o.user and o.server in its prompt, so a copy carries the account being
    // changed and the admin URL.
    Options asking = o;
    asking.user = name;
    asking.server = o.admin;
    const std::string body = boost::json::serialize(boost::json::object{{"password", Password(asking)}});
    a = client.Request("PUT", path + "/password", body, headers);
  } else if (o.method == "sessions") {
    a = client.Request("GET", path + "/sessions", {}, headers);
  } else {
    a = client.Request("DELETE", path + "/sessions", {}, headers);
  }
  boost::system::error_code ec;
  // Parsed before the status test, because a refusal may carry its reason in the member "error".
  // obj is null for anything but a JSON object, and the raw body is shown then.
  const boost::json::value v = boost::json::parse(a.body, ec);
  const boost::json::object* obj = ec ? nullptr : v.if_object();
  if (a.status != 200) {
    const auto* e = obj ? obj->if_contains("error") : nullptr;
    std::cerr << "varnholtsample-call: " << o.method << (name.empty() ? "" : " " + name) << " failed: " << a.status
              << " " << (e && e->is_string() ? std::string(e->get_string()) : a.body) << "\n";
    return 1;
  }
  // The layout follows the member found in the answer, not the command sent.
  if (!obj) {
    std::cout << a.body << "\n";
  } else if (const auto* list = obj->if_contains("accounts"); list && list->is_array()) {
    for (const auto& acc : list->get_array()) {
      const auto& x = acc.get_object();
      std::string last = "never since the start";
      // An integer is taken as Unix seconds: 0 would print as 1970-01-01 00:00:00 UTC, 23
      // characters, which fit in when. Any other kind, such as null, leaves the text above.
      if (x.at("lastLogon").is_int64()) {
        const std::time_t t = x.at("lastLogon").get_int64();
        char when[32];
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
        last = when;
      }
      std::cout << std::string(x.at("name").get_string()) << "\tgroup " << std::string(x.at("group").get_string()) << "\t"
                << x.at("sessions").to_number<int64_t>() << " session(s)\tlast logon " << last << "\n";
    }
  } else if (const auto* list = obj->if_contains("sessions"); list && list->is_array()) {
    for (const auto& sess : list->get_array()) {
      const auto& x = sess.get_object();
      std::cout << "session " << x.at("id").to_number<int64_t>() << " from " << std::string(x.at("address").get_string())
                << (x.at("madeACall").as_bool() ? ", has made calls" : ", no call yet") << "\n";
    }
  } else if (const auto* closed = obj->if_contains("sessionsClosed")) {
    // The close command prints only the count; remove and password put their own result in front,
    // as in "NAME: removed; 2 session(s) closed".
    std::cout << name << ": " << (o.method == "remove" ? "removed; " : o.method == "password" ? "password set; " : "")
              << closed->to_number<int64_t>() << " session(s) closed\n";
  }
  return 0;
}

int Run(const Options& o) {
  if (!o.admin.empty()) return RunAdmin(o);
  const vh::client::ServerAddress server = vh::client::ParseServerAddress(o.server);
  vh::client::Client client(server, vh::client::TlsOptions{o.ca_file});
  // Password and arguments are settled before the logon, so a missing password or bad JSON ends
  // the run before a session is opened.
  const std::string password = Password(o);

  boost::json::array args;
  for (const std::string& a : o.args) {
    // Without --json the word 42 is sent as the string "42"; with it, as a number, and a text then
    // needs its own quotes.
    if (!o.json_args) {
      args.emplace_back(a);
      continue;
    }
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(a, ec);
    if (ec) throw UsageError("--json: " + a + " is not a JSON value");
    args.push_back(std::move(v));
  }

  DeviceTokenFile devices;
  // Remembered to tell later whether the logon changed the token. It is empty when none is on
  // file.
  const std::string shown = devices.Find(ServerKey(server), o.user);
  client.device_token = shown;
  vh::client::HttpAnswer logon = client.Logon(o.user, password);
  if (logon.status != 200) {
    std::cerr << "varnholtsample-call: logon as " << o.user << " at " << o.server << " failed: "
              << logon.status << " " << Reason(logon) << "\n";
    return 1;
  }
  // The file is rewritten only if the logon left a different token in the client; Keep ignores an
  // empty one.
  if (*client.device_token != shown) devices.Keep(ServerKey(server), o.user, *client.device_token);
  // The outcome of the call is held here while the logout still runs. A failed logout is reported
  // but does not change the exit status.
  int code = 0;
  vh::client::HttpAnswer answer = client.Call("POST", "root/" + o.method, boost::json::serialize(args),
                                             {{"Content-Type", "application/json"}});
  if (answer.status != 200) {
    std::cerr << "varnholtsample-call: " << o.method << " failed: " << answer.status << " "
              << Reason(answer) << "\n";
    if (answer.status == 404)
      std::cerr << "The server has no method " << o.method
                << ": a name is Service.Method with both parts as the server spells them, such as "
                   "Calculator.help.\n";
    code = 1;
  } else {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(answer.body, ec);
    const boost::json::object* obj = ec ? nullptr : v.if_object();
    // A result array with one element is unwrapped: {"result":["hi"]} prints hi, while [1,2] and
    // [] are printed as arrays.
    const boost::json::value* result = obj ? obj->if_contains("result") : nullptr;
    if (!result) {
      std::cout << answer.body << "\n";  // not the usual form: shown as it came
    } else if (result->is_array() && result->get_array().size() == 1) {
      PrintResult(result->get_array()[0]);
    } else {
      PrintResult(*result);
    }
  }
  vh::client::HttpAnswer out = client.Logout();
  if (out.status != 200)
    std::cerr << "varnholtsample-call: logout failed: " << out.status << " " << Reason(out) << "\n";
  return code;
}

}  // namespace

// A sentence for the connection and TLS failures people meet, after the
// library's own text.
std::string Hint(const std::string& what) {
  // Matches on words of the error text, since that is all main hands over; the first match wins.
  // The phrases belong to the TLS and network libraries and the system, so a change in their
  // wording silently ends the hint. An unknown text gives an empty string, and main then prints no
  // second line.
  if (what.find("wrong version number") != std::string::npos)
    return "The server does not speak HTTPS on that port: use http://, or the port of its [tls] section.";
  if (what.find("certificate verify failed") != std::string::npos)
    return "The server's certificate is not trusted here: give the certificate of the CA that signed it "
           "with --ca-file FILE, or use the name the certificate is for.";
  if (what.find("end of stream") != std::string::npos || what.find("Connection reset") != std::string::npos)
    return "The server closed the connection without an answer: if it speaks HTTPS on that port, use "
           "https://.";
  if (what.find("Connection refused") != std::string::npos)
    return "Nothing listens there: check the address and the port, and that the server runs.";
  return "";
}

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::cerr << "varnholtsample-call: libsodium could not be initialised\n";
    return 1;
  }
  try {
    // Parsing runs inside the try, so its UsageError reaches the handlers below. They go from the
    // special to the general: std::exception first would swallow the other two.
    return Run(ParseArguments(argc, argv));
  } catch (const UsageError& e) {
    std::cerr << "varnholtsample-call: " << e.what() << "\nTry varnholtsample-call --help.\n";
    return 2;
  } catch (const std::invalid_argument& e) {
    // A std::invalid_argument counts as a usage error too, but without the pointer to --help.
    std::cerr << "varnholtsample-call: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "varnholtsample-call: " << e.what() << "\n";
    if (const std::string hint = Hint(e.what()); !hint.empty()) std::cerr << hint << "\n";
    return 1;
  }
}
