// The built executable: run modes, exit codes, console texts, the log file,
// service control with a recording systemctl, and systemd notification.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <regex>

#include "host/process.h"
#include "host/settings.h"
#include "host/service_control.h"
#include "test_server.h"

namespace vh::host {
namespace {

using testing::Process;

// Settings for service mode, which refuses the published demo secrets that
// the other tests use.
std::string ServiceIni(const std::string& extra, uint16_t port) {
  // The result is BaseIni's text with both demo secrets exchanged. Callers append lines of their
  // own to it, so what they add continues whichever section that text ends in.
  std::string ini = testing::BaseIni(extra, port);
  // Replaces the first occurrence of each demo value. Both have to be in the text: for an absent
  // one find gives npos and replace throws std::out_of_range, so the test ends there and does not
  // run on with a demo secret still in place.
  for (auto [demo, own] : {std::pair<std::string, std::string>{testing::kTestPassword, "service-test-pw"},
                           {testing::kTestTokenSecret, "service-test-token-secret-0123456789abcdef"}})
    ini.replace(ini.find(demo), demo.size(), own);
  return ini;
}

// Gives each test a home folder of its own with an ini file that holds the demo secrets. Env
// points the started process at that folder. Tests of service mode overwrite the ini with
// ServiceIni before they start the process, as the settings are written to the file and not passed
// along.
class EntryTest : public ::testing::Test {
 protected:
  // Port 0: the server takes a free port and names it (Process::ApiPort,
  // HttpPort), so no other process can take it between choosing and binding.
  void SetUp() override { testing::WriteFile(home / "varnholtsample.ini", testing::BaseIni("", 0)); }
  // A run without arguments is tested both ways: ModesThatEndAtOnce names no notify socket and
  // expects an exit at once, ServiceModeUnderSystemd names one and expects a running server.
  std::map<std::string, std::string> Env(const std::string& notify_socket = "") {
    return {{"VARNHOLTSAMPLE_HOME", home.path().string()}, {"NOTIFY_SOCKET", notify_socket}};
  }
  // Looks at the top level of the home folder and takes files whose last extension is exactly
  // .log. The order is the directory iterator's, which is unspecified, so a test that tells
  // several files apart by position has to sort them first.
  std::vector<std::filesystem::path> Logs() {
    std::vector<std::filesystem::path> logs;
    for (auto& e : std::filesystem::directory_iterator(home.path()))
      if (e.path().extension() == ".log") logs.push_back(e.path());
    return logs;
  }
  // Holds a port the system picks and points the settings at it, so no
  // other process can take it between choosing and holding.
  void HoldThePort(boost::asio::ip::tcp::acceptor& taken) {
    // The acceptor belongs to the caller and has to outlive the started process, because the port
    // is free again once it is closed.
    taken.open(boost::asio::ip::tcp::v4());
    // The wildcard address makes the port collide for a server that binds one IPv4 address as well
    // as for one that binds them all.
    taken.bind({boost::asio::ip::make_address("0.0.0.0"), 0});
    taken.listen();
    // Bound with port 0, so the real number is known only after bind and is read back from the
    // socket.
    port = taken.local_endpoint().port();
    // ServiceIni serves the console test and the service test alike. With the demo secrets,
    // service mode would stop before it came to the port, and the test would see the wrong error.
    testing::WriteFile(home / "varnholtsample.ini", ServiceIni("", port));
  }
  testing::TempDir home;
  // Set by HoldThePort, or by the test from what the process printed once it was listening.
  uint16_t port = 0;
};

TEST_F(EntryTest, ModesThatEndAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* output;
  } cases[] = {
      {{}, 0, ""},
      {{"--help"}, 0, "Usage: varnholtsample [-c | -i COMMAND... | --check [FILE] | --check-backup FILE |\n"
                      "                       --restore FILE | --version | -h]"},
      {{"-h"}, 0, "[settings]   TokenSecret, InitialPassword"},
  };
  for (auto& k : cases) {
    Process p(k.args, Env());
    EXPECT_EQ(p.Wait(), k.code);
    // An empty expectation needs a branch of its own: find("") succeeds at position 0 of any text,
    // so the first check would pass whatever the process printed.
    if (*k.output) EXPECT_NE(p.output().find(k.output), std::string::npos) << p.output();
    else EXPECT_EQ(p.output(), "");
  }
  // One look after the loop covers all the runs, since they share the home folder and a log left
  // by any of them would still be there.
  EXPECT_TRUE(Logs().empty()) << "nothing started";
}

// Follows one console session from start to end: start, a logged-on call, a key that must not stop
// it, Enter, and then the logs left behind. The mode is given as /C with words after it, so the
// other spelling of -c and the ignoring of extra arguments are tested along the way.
TEST_F(EntryTest, ConsoleModeServesUntilEnter) {
  Process p({"/C", "extra", "args"}, Env());
  ASSERT_TRUE(p.WaitFor("Press [Enter] to close the server.\n\n")) << p.output();
  // The settings say port 0, so the number has to come from the process. Asking before the WaitFor
  // above has succeeded could find nothing printed yet.
  port = p.ApiPort();
  EXPECT_NE(p.output().find("\nBackground server is running.\n\nPress [Enter] to close the server.\n\n"),
            std::string::npos);
  EXPECT_EQ(p.output().find("\x1b[0m"), std::string::npos) << "no colour codes off a terminal";
  ASSERT_TRUE(testing::PortOpen(port));
  // The client is kept until the end of the test, because its session key is searched for in the
  // logs after the server has gone.
  auto c = client::Client("127.0.0.1", port);
  c.Logon("REVeduro", testing::kTestPassword);
  EXPECT_EQ(c.Call("GET", "root/Calculator.help").body, "{\"result\":[\"hello\"]}");
  p.Write("x");
  // Gives the server time to read the key. Without the pause the port could be found open simply
  // because the input had not been looked at yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(testing::PortOpen(port)) << "other keys are ignored";
  p.Write("\n");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(testing::PortOpen(port));

  // One event log file and, apart, one access log file with the call's line.
  auto logs = Logs();
  // Sorting puts the event log first: after the common "varnholtsample" its name goes on with a
  // space (0x20), the access log's with a hyphen (0x2D). The indexes 0 and 1 below rely on this.
  std::sort(logs.begin(), logs.end());
  // An ASSERT, since the lines below index both entries and would read past the end of a shorter
  // list.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                               std::regex(R"(varnholtsample \d{8} \d{6}\.log)")))
      << logs[0];
  EXPECT_TRUE(std::regex_match(logs[1].filename().string(),
                               std::regex(R"(varnholtsample-access \d{8} \d{6}\.log)")))
      << logs[1];
  const std::string log = testing::ReadFile(logs[0]);
  const std::string access = testing::ReadFile(logs[1]);
  EXPECT_NE(log.find("Server Varnholt started"), std::string::npos) << log;
  size_t stops = 0;
  // Counts occurrences by searching again from one character past the last hit. A single find
  // would not notice a stop line written twice, for instance once by the Enter path and once by
  // the shutdown.
  for (size_t at = log.find("stopped by"); at != std::string::npos; at = log.find("stopped by", at + 1)) ++stops;
  EXPECT_EQ(stops, 1u) << "the stop line is logged once";
  EXPECT_NE(access.find(R"(127.0.0.1 GET "Calculator.help" 200 )"), std::string::npos) << access;
  EXPECT_EQ(log.find(R"("Calculator.help" 200)"), std::string::npos) << "access lines are not events: " << log;
  for (const std::string& text : {log, access}) {
    EXPECT_EQ(text.find(testing::kTestPassword), std::string::npos) << "no password in the logs";
    EXPECT_EQ(text.find(testing::kTestTokenSecret), std::string::npos);
    // Searches for the part of the key text after its first plus sign: with "12+abcd" find gives 2
    // and substr(3) gives "abcd". Text without a plus would be searched for whole, as npos + 1
    // wraps round to 0.
    EXPECT_EQ(text.find(c.key_text().substr(c.key_text().find('+') + 1)), std::string::npos)
        << "no session key in the logs";
  }
}

TEST_F(EntryTest, ConsoleModeStopsOnSigtermAndWaitsPastEndOfInput) {
  // Standard input is at its end from the start here, as for a process started in the background.
  // Reading it returns at once, which a careless wait for Enter would take for the key.
  Process p({"-c"}, Env(), /*keep_stdin_open=*/false);
  ASSERT_TRUE(p.WaitFor("Press [Enter] to close the server."));
  port = p.ApiPort();
  // Long enough for a server that confused end of input with Enter to have closed its port before
  // the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(testing::PortOpen(port)) << "the end of input does not end the wait";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(testing::PortOpen(port));
}

// A start that failed is said as one: no "started" in the log, no "running"
// on the console, and console mode ends with the error instead of waiting.
TEST_F(EntryTest, ConsoleModeOnATakenPortEndsWithTheError) {
  // The io_context is never run. The acceptor needs one to exist, but here it just holds the port
  // through synchronous calls.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc);
  HoldThePort(taken);
  Process p({"-c"}, Env());
  // Waiting first means the process has ended before its output and its log are examined, so a
  // check that some text is absent cannot pass merely by coming too early.
  EXPECT_EQ(p.Wait(), 1) << "ended without Enter: " << p.output();
  EXPECT_NE(p.output().find("varnholtsample: the server did not start: step 9 (HTTP server): "), std::string::npos)
      << p.output();
  EXPECT_EQ(p.output().find("Background server is running."), std::string::npos) << p.output();
  const auto logs = Logs();
  // The count of one also shows that no access log was made, unlike the successful run above,
  // which leaves two files.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].filename().string().find(" failed.log"), std::string::npos) << logs[0];
  const std::string log = testing::ReadFile(logs[0]);
  EXPECT_NE(log.find("Server Varnholt not started"), std::string::npos) << log;
  // Can stand beside the check above it: "Server Varnholt not started" does not contain "Server
  // Varnholt started", so the failure line does not trip this one.
  EXPECT_EQ(log.find("Server Varnholt started"), std::string::npos) << log;
  EXPECT_EQ(log.find("stopped by"), std::string::npos) << "no stop line for a server that never ran";
}

TEST_F(EntryTest, MalformedSettingIsNamed) {
  // The bad line comes with a section header of its own, so the test does not depend on the
  // section BaseIni ends in. The message has to quote the value as it was typed.
  testing::WriteFile(home / "varnholtsample.ini", testing::BaseIni() + "[settings]\nport=eighty\n");
  Process p({"-c"}, Env());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.output().find("varnholtsample.ini: [settings] port = \"eighty\""), std::string::npos)
      << p.output();
}

// --version and --check end at once, start nothing and say what they found.
TEST_F(EntryTest, VersionAndCheck) {
  // The fixture's own ini would not pass --check, since demo secrets count as faults there (see
  // OperatorMistakes). Both files therefore start from ServiceIni.
  testing::WriteFile(home / "varnholtsample.ini", ServiceIni("", 0));
  testing::WriteFile(home / "typo.ini", ServiceIni("", 0) + "prot=9080\n[setings]\nport=81\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {{"--version"}, 0, "varnholtsample " VARNHOLT_VERSION " ("},
      {{"--check"}, 0, (home / "varnholtsample.ini").string() + ": ok"},
      {{"--check", (home / "typo.ini").string()}, 1,
       (home / "typo.ini").string() + ":7: [settings] prot is not a setting; did you mean `port`?\n" +
           (home / "typo.ini").string() + ":8: [setings] is not a section; did you mean `[settings]`?"},
      {{"--check", (home / "none.ini").string()}, 1, (home / "none.ini").string() + ": no such file"},
  };
  for (auto& k : cases) {
    Process p(k.args, Env());
    EXPECT_EQ(p.Wait(), k.code) << k.args[0];
    EXPECT_NE(p.output().find(k.output), std::string::npos) << p.output();
  }
  EXPECT_TRUE(Logs().empty()) << "nothing started";
}

// The packaged executable has its unit from the package: /install writes
// no second one.
TEST(PackagedServiceControl, InstallLeavesThePackagesUnitAlone) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "units");
  testing::WriteFile(dir / "varnholtsample.service", "[Unit]\n");
  // Calls CheckParameters in this process, so the folders and programs are set directly in the
  // struct and not through environment variables. The file that package_unit names already exists,
  // which is the situation under test.
  host::ControlEnv env;
  env.unit_dir = dir / "units";
  env.systemctl = "/bin/false";  // never called
  env.exe_folder = "/usr/sbin";
  env.home = "/usr/sbin";
  env.package_unit = dir / "varnholtsample.service";
  // Both results matter: a return of 0 says the command counts as done, and the empty folder says
  // that nothing was written to get there.
  EXPECT_EQ(host::CheckParameters({"-i", "/install"}, env), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "units"));
}

// A systemctl stand-in that records its arguments, fails when told to, and
// accepts only what systemctl itself accepts: daemon-reload takes no unit,
// the unit verbs take at least one, and --no-block is the only option used.
// enable and disable go to the real systemctl over a root folder of the
// test's own (it works there without a running systemd; daemon-reload and
// the start and stop verbs do not).
class ServiceControlTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    std::filesystem::create_directories(units);
    // This command becomes the script's enable and disable branch, and "$@" hands on the verb and
    // units as received. Where systemctl is not installed the branch just succeeds, so the order
    // of calls can still be tested there, but no link appears.
    const std::string real = RealSystemctl() ? "systemctl --root='" + root.string() + "' \"$@\"" : "exit 0";
    // The call is recorded before the fail file is looked at, so a call that is made to fail is in
    // the record too. The first word that is not an option becomes the verb and the others are
    // counted as units: "stop --no-block VarnholtSample.service" gives verb stop and one unit. For
    // enable and disable the exit status is that of the command built above.
    testing::WriteFile(fake, "#!/bin/sh\n"
                             "echo \"$@\" >> '" + calls.string() + "'\n"
                             "[ -f '" + (home / "fail").string() + "' ] && exit 1\n"
                             "verb=; units=0\n"
                             "for a in \"$@\"; do\n"
                             "  case \"$a\" in\n"
                             "    --no-block) ;;\n"
                             "    -*) echo \"Unknown option $a\" >&2; exit 1 ;;\n"
                             "    *) if [ -z \"$verb\" ]; then verb=$a; else units=$((units + 1)); fi ;;\n"
                             "  esac\n"
                             "done\n"
                             "case \"$verb\" in\n"
                             "  daemon-reload) [ $units = 0 ] || { echo 'Too many arguments.' >&2; exit 1; } ;;\n"
                             "  enable|disable) [ $units -gt 0 ] || { echo 'Too few arguments.' >&2; exit 1; }\n"
                             "    " + real + " ;;\n"
                             "  start|stop|is-active) [ $units -gt 0 ] || { echo 'Too few arguments.' >&2; exit 1; } ;;\n"
                             "  *) echo \"Unknown command verb $verb.\" >&2; exit 1 ;;\n"
                             "esac\n");
    // The script is run as a program, so its file needs the execute permission.
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  }
  // Asks only whether the program can be run. Printing its version needs no running systemd, so
  // this is true in a container that merely has the package installed.
  static bool RealSystemctl() { return std::system("systemctl --version >/dev/null 2>&1") == 0; }
  std::map<std::string, std::string> ControlEnv() {
    auto env = Env();
    env["VARNHOLTSAMPLE_UNIT_DIR"] = units.string();
    env["VARNHOLTSAMPLE_SYSTEMCTL"] = fake.string();
    return env;
  }
  // Members are initialised in the order they are declared: root needs home from the base class,
  // units needs root, and wanted needs units, so this order has to stay. The folder below root is
  // the one systemctl --root uses, which lets the real enable find the unit and put its link in
  // the wants folder.
  std::filesystem::path root = home / "root", units = root / "etc/systemd/system",
                        wanted = units / "multi-user.target.wants/VarnholtSample.service",
                        fake = home / "systemctl", calls = home / "calls";
};

// The three commands build on each other: the second finds the unit of the first, and the third
// removes it.
TEST_F(ServiceControlTest, InstallStartStopUninstall) {
  // Two commands in one run are carried out in the order given, and the capitals show that their
  // case does not matter.
  Process install({"-i", "/INSTALL", "/start"}, ControlEnv());
  EXPECT_EQ(install.Wait(), 0) << install.output();
  // Kept for the second install further down, which must leave the file exactly as it is.
  const std::string unit = testing::ReadFile(units / "VarnholtSample.service");
  const std::string folder = std::filesystem::path(VARNHOLT_EXE).parent_path().string();
  // Each entry is looked for together with its line end, so a longer value fails: "Type=notify"
  // would not be found in "Type=notify-reload". What stands before the text on its line is not
  // checked.
  for (const std::string& line : std::vector<std::string>
       {"Description=Sample Varnholt Http Server Service", "Type=notify",
        "ExecStart=" + folder + "/varnholtsample", "ExecReload=/bin/kill -HUP $MAINPID",
        "Restart=on-failure", "LimitNOFILE=65536",
        "AmbientCapabilities=CAP_NET_BIND_SERVICE", "ReadWritePaths=" + home.path().string(),
        "Environment=VARNHOLTSAMPLE_HOME=" + home.path().string(), "WantedBy=multi-user.target"})
    EXPECT_NE(unit.find(line + "\n"), std::string::npos) << line << "\n" << unit;
  // Compares the whole record, so an extra call fails as well as a missing one. The reload comes
  // first because systemd has to read the new unit file before it can start it.
  EXPECT_EQ(testing::ReadFile(calls),
            "daemon-reload\nenable VarnholtSample.service\nstart VarnholtSample.service\n");
  if (RealSystemctl()) {
    EXPECT_TRUE(std::filesystem::is_symlink(wanted)) << "systemctl enabled it";
  }
  if (std::filesystem::exists("/usr/bin/systemd-analyze")) {
    const std::string cmd =
        "systemd-analyze verify '" + (units / "VarnholtSample.service").string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "systemd accepts the unit";
  }

  Process again({"-i", "/install"}, ControlEnv());
  EXPECT_EQ(again.Wait(), 1);
  EXPECT_NE(again.output().find("already installed"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(units / "VarnholtSample.service"), unit) << "the existing unit stays";

  // Starts the record afresh, so the comparison below sees only the calls of the next run. The
  // script creates the file again when it appends.
  std::filesystem::remove(calls);
  Process stop({"-i", "/stop", "/uninstall"}, ControlEnv());
  EXPECT_EQ(stop.Wait(), 0) << stop.output();
  EXPECT_FALSE(std::filesystem::exists(units / "VarnholtSample.service"));
  // The stop appears twice because /uninstall stops the service itself, whether or not /stop came
  // before it. The reload is last, so that systemd forgets a unit that is gone.
  EXPECT_EQ(testing::ReadFile(calls),
            "stop --no-block VarnholtSample.service\nstop --no-block VarnholtSample.service\n"
            "disable VarnholtSample.service\ndaemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(wanted)) << "systemctl disabled it";
}

TEST_F(ServiceControlTest, FailuresAreReported) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-i", "/start"}, "is not installed"},
      {{"-i", "/stop"}, "is not installed"},
      {{"-i", "/uninstall"}, "is not installed"},
  };
  for (auto& k : cases) {
    Process p(k.args, ControlEnv());
    EXPECT_EQ(p.Wait(), 1) << k.args[1];
    EXPECT_NE(p.output().find(k.says), std::string::npos) << p.output();
  }
  // The option without a command is not an error, unlike the three cases above.
  Process alone({"-i"}, ControlEnv());
  EXPECT_EQ(alone.Wait(), 0) << "-i alone changes nothing";
  testing::WriteFile(home / "fail", "");
  Process failing({"-i", "/install"}, ControlEnv());
  EXPECT_EQ(failing.Wait(), 1);
  // The first systemctl call of an install is the reload, so that is the step the message has to
  // name.
  EXPECT_NE(failing.output().find("systemctl daemon-reload failed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(units / "VarnholtSample.service"))
      << "a unit that could not be enabled is taken away, so /install can be tried again";
  std::filesystem::remove(home / "fail");
  // A unit file left behind by the failed run would make this one end with 1 and "already
  // installed", as in the test before.
  Process again({"-i", "/install"}, ControlEnv());
  EXPECT_EQ(again.Wait(), 0) << again.output();
}

// Receives sd_notify datagrams on a socket of the test's own.
class NotifySocket {
 public:
  // The socket is bound in the constructor, so the object has to exist before the process that
  // sends to it is started. Datagrams then wait in the kernel until Next reads them: none is
  // missed while the test does something else, and two messages are not run together.
  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct was zeroed and one byte less than its array is copied, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Closing leaves the socket's file in place; it lies in the test's own folder.
  ~NotifySocket() { close(fd_); }
  // The next datagram, or "" after `ms` milliseconds.
  std::string Next(int ms = 30000) {
    // A time-out and a poll error both give the empty string, so a caller that expects a certain
    // message fails in either case and does not block.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

// Takes the service through start, pause, resume and stop. At each step the notification is
// awaited first and the port checked after it, so the test also requires that a state is announced
// only once it has been reached.
TEST_F(EntryTest, ServiceModeUnderSystemd) {
  testing::WriteFile(home / "varnholtsample.ini", ServiceIni("", 0));
  NotifySocket notify(home / "notify");
  Process p({}, Env(notify.path()));
  EXPECT_EQ(notify.Next(), "READY=1");
  // READY=1 travels over the socket and the port number through the output, so having the one does
  // not mean the other has arrived. HttpPort is asked only after this line is there.
  ASSERT_TRUE(p.WaitFor(" I/O threads")) << p.output();
  port = p.HttpPort();
  EXPECT_TRUE(testing::PortOpen(port)) << "ready means listening";
  p.Signal(SIGUSR1);
  EXPECT_EQ(notify.Next(), "STATUS=paused");
  EXPECT_FALSE(testing::PortOpen(port)) << "a pause closes the port";
  p.Signal(SIGUSR2);
  EXPECT_EQ(notify.Next(), "STATUS=running");
  // The output still holds the line from the first start, so the wait is for its second
  // occurrence. Waiting for one would return at once, and HttpPort might then still give the port
  // from before the pause.
  ASSERT_TRUE(p.WaitFor(" I/O threads", std::chrono::seconds(30), 2)) << p.output();
  port = p.HttpPort();  // port 0 in the settings: a free one again
  EXPECT_TRUE(testing::PortOpen(port));
  p.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(p.Wait(), 0);
  // The number in angle brackets is the syslog priority that journald reads from the start of a
  // line: 6 is information, 3 in the tests below is an error. The log file spells the level out,
  // which the regular expression checks.
  EXPECT_NE(p.output().find("<6>Server Varnholt started"), std::string::npos) << p.output();
  const std::string log = testing::ReadFile(Logs().at(0));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(info +\[\d+\] Server Varnholt started)"))) << log;
}

TEST_F(EntryTest, ServiceModeReportsAFailedStart) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc);
  HoldThePort(taken);
  NotifySocket notify(home / "notify");
  Process p({}, Env(notify.path()));
  // The process is awaited before the socket is read. Anything it sent is queued by then, so one
  // second is enough for Next; silence is accepted, and READY=1 is not.
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(notify.Next(1000), "READY=1");
  EXPECT_NE(p.output().find("<3>Server assembly stopped at step 9"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("Server Varnholt started"), std::string::npos) << p.output();
}

// Under systemd a configured admin listener that cannot open fails the
// start like the main port: monitoring would otherwise see nothing.
TEST_F(EntryTest, ServiceModeFailsWhenTheAdminPortIsTaken) {
  boost::asio::io_context ioc;
  // This constructor opens, binds and listens in one step, and the port it got goes into the
  // settings below.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  testing::WriteFile(home / "varnholtsample.ini",
                     ServiceIni("admin_port=" + std::to_string(taken.local_endpoint().port()) + "\n", 0));
  NotifySocket notify(home / "notify");
  Process p({}, Env(notify.path()));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(notify.Next(1000), "READY=1");
  EXPECT_NE(p.output().find("<3>Server assembly stopped at step 18 (admin listener)"), std::string::npos)
      << p.output();
}

// Under systemd the published demo secrets stop the start, naming the key;
// console mode (make run) still takes them.
TEST_F(EntryTest, ServiceModeRefusesTheDemoSecrets) {
  NotifySocket notify(home / "notify");
  // The ini here is still the one the fixture wrote, with the demo secrets in it.
  Process p({}, Env(notify.path()));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.output().find("[settings] InitialPassword is the published demo password"), std::string::npos)
      << p.output();
  EXPECT_EQ(p.output().find("HttpServer "), std::string::npos) << "nothing listens";
}

// A file that is not a database stops the start with its name.
TEST(DatabaseAtStart, AFileThatIsNotADatabaseIsNamed) {
  // Deferred puts off the start, so the two files can be laid in the home folder first. Start then
  // leaves its outcome in result, where the failure is read.
  testing::TestServer server{testing::TestServer::Deferred{}};
  testing::WriteFile(server.home / "varnholtsample.ini", testing::BaseIni());
  // A run of the letter x does not begin with the header of an SQLite file, so it is refused as a
  // database even though it can be opened and read.
  testing::WriteFile(server.home / kDatabaseFileName, std::string(8192, 'x'));
  server.Start();
  EXPECT_FALSE(server.result.ok);
  EXPECT_NE(server.result.message.find("the database " + (server.home / kDatabaseFileName).string() + ": "),
            std::string::npos)
      << server.result.message;
}

// Every mistake an operator makes is said, with the exit status the manual
// page gives: 2 for a usage error, 1 for a fault found; never silence, and
// never "ok" beside an error.
TEST(OperatorMistakes, EachIsSaidWithItsExitStatus) {
  testing::TempDir dir;
  testing::WriteFile(dir / "demo.ini", testing::BaseIni());
  // Built on ServiceIni so that the demo secrets add no faults to the count. The four expected are
  // log_max_files, admin_bind, the port that is no number, and a [web] section with a port but no
  // root.
  testing::WriteFile(dir / "faults.ini", ServiceIni("log_max_files=-3\nadmin_bind=localhost\n", 0) +
                                             "[settings]\nport=abc\n[web]\nport=8081\n");
  testing::WriteFile(dir / "notadb.db3", std::string(8192, 'x'));
  // A running server, needed by the last case alone: it sends a password change to the admin
  // listener, whose port is read from the started parts because the settings say 0.
  testing::TestServer server(testing::BaseIni("admin_port=0\nmin_password_length=12\n"));
  const std::string admin = "http://127.0.0.1:" + std::to_string(server.parts.admin->port()) + "/";
  const std::string faults = (dir / "faults.ini").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> said;  // each in the output
    // The last two fields have defaults, so a case that runs the server's executable and needs no
    // password leaves them out.
    const char* exe = VARNHOLT_EXE;
    std::string password = "";
  } cases[] = {
      {{"--chek"}, 2, {"varnholtsample: unknown option --chek; did you mean --check?", "Try varnholtsample --help."}},
      {{"--verison"}, 2, {"unknown option --verison; did you mean --version?"}},
      {{"-I", "/install"}, 2, {"unknown option -I; did you mean -i?"}},
      {{"/install"}, 2, {"unknown option /install; service commands follow -i (-i /install)"}},
      {{"anything"}, 2, {"unknown option anything"}},
      {{"--check", "a.ini", "b.ini"}, 2, {"--check takes at most one file"}},
      {{"--restore"}, 2, {"--restore takes one file, the backup"}},
      {{"--check", (dir / "demo.ini").string()},
       1,
       {"[settings] InitialPassword is the published demo password (qwertyz); set your own",
        "[settings] TokenSecret is the published demo secret", "demo.ini: 2 faults"}},
      {{"--check", faults},
       1,
       {faults + ": [settings] log_max_files = \"-3\" is not a whole number from 1 to 10000",
        faults + ": [settings] admin_bind = \"localhost\" is not an IP address",
        faults + ": [settings] port = \"abc\" is not a whole number",
        faults + ": [web] port is set but root, the folder to serve, is not", faults + ": 4 faults"}},
      {{"--check-backup", (dir / "notadb.db3").string()}, 1, {"notadb.db3 cannot be read as a database"}},
      {{"--admin", admin, "password", "User"},
       1,
       {"password User failed: 400 the password has 2 characters; at least 12 are needed (min_password_length"},
       VARNHOLT_CALL_EXE,
       "ab"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[0]);
    // Standard input is closed, so a command that tried to ask for something would meet the end of
    // input and not hang the test.
    Process p(k.args, {{"VARNHOLTSAMPLE_HOME", dir.path().string()}, {"VARNHOLTSAMPLE_PASSWORD", k.password}},
              false, {}, k.exe);
    EXPECT_EQ(p.Wait(), k.code) << p.output();
    for (const auto& said : k.said) EXPECT_NE(p.output().find(said), std::string::npos) << said << "\n" << p.output();
    // Catches a command that names a fault and still reports success; the exit code and the
    // expected texts alone would not show that.
    EXPECT_EQ(p.output().find(": ok"), std::string::npos) << p.output();
  }
  // The refused change, "ab" with 2 characters where 12 are needed, must have left the old
  // password working.
  EXPECT_EQ(server.NewClient().Logon("User", testing::kTestPassword).status, 200) << "the password is unchanged";
}

// Run as root in a home folder that belongs to another user (the service's),
// every file a command makes is that user's, and a file that user cannot
// read is named with its owner.
TEST(RootInTheStateFolder, FilesBelongToTheFoldersOwner) {
  // Changing a file's owner takes root, so for other users the test is skipped and not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testing::TempDir dir;
  // Others may pass through the folder but not list it. Without that bit a command acting as
  // nobody could not reach the home folder inside it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const auto home = dir / "home";
  std::filesystem::create_directory(home);
  testing::WriteFile(home / "varnholtsample.ini", testing::BaseIni("admin_port=0\n"));
  for (const auto& p : {home, home / "varnholtsample.ini"}) ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // A backup only root may read, as one brought from another machine.
  {
    testing::TestServer source;
    // Stopped before the copy, so that the database is closed and the one file holds everything.
    // The copy has to be made inside this block, while the source server and its folder still
    // exist.
    host::StopServer(source.parts);
    std::filesystem::copy_file(source.home / kDatabaseFileName, dir / "backup.db3");
  }
  // Readable by root alone, so the restore succeeds only if the backup is opened with root's
  // rights, while the files it creates still have to be nobody's.
  std::filesystem::permissions(dir / "backup.db3", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::map<std::string, std::string> env = {{"VARNHOLTSAMPLE_HOME", home.string()}};
  Process restore({"--restore", (dir / "backup.db3").string()}, env);
  EXPECT_EQ(restore.Wait(), 0) << restore.output();
  Process console({"-c"}, env);
  ASSERT_TRUE(console.WaitFor("Press [Enter] to close the server.")) << console.output();
  const std::string key = "Admin listener on 127.0.0.1:";
  const size_t at = console.output().find(key);
  ASSERT_NE(at, std::string::npos) << console.output();
  // The output goes on after the port; stoi takes the digits and stops at the first other
  // character.
  auto backup = client::Client("127.0.0.1", static_cast<uint16_t>(std::stoi(console.output().substr(at + key.size()))))
                    .Request("POST", "/backup", "");
  EXPECT_EQ(backup.status, 200) << backup.body;
  // The server is ended before the files are looked at, so the folder no longer changes during the
  // walk.
  console.Write("\n");
  EXPECT_EQ(console.Wait(), 0) << console.output();
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    struct stat st {};
    // lstat reports on the entry itself, so a symbolic link would be judged by its own owner and
    // not by its target's.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << e.path();
    ++files;
  }
  // Guards the loop above, which would also pass over a folder with next to nothing in it.
  EXPECT_GE(files, 6u) << "settings, database, lock, log, the replaced database, the backup folder and its copy";
  // A file root made by hand (by a run before this one knew better): the
  // service could not open it, and neither can a command run as root; both
  // say whose it is.
  struct Refused {
    const char* file;
    const char* said;
  } refusals[] = {
      {"varnholtsample.ini", ": cannot be read: Permission denied (it belongs to root:root, mode 0600; "},
      {"varnholtsample.lock", ": cannot be opened: Permission denied (it belongs to root:root, mode 0600; "},
      {"varnholtsample.db3", ": cannot be opened for writing: Permission denied (it belongs to root:root, mode 0600; "},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.file);
    const auto file = home / r.file;
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    // Mode 0600 shuts out everybody but the owner, and it is also the mode the expected message
    // quotes.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Process refused({"-c"}, env);
    EXPECT_EQ(refused.Wait(), 1) << refused.output();
    EXPECT_NE(refused.output().find(file.string() + r.said + "this process acts on files as nobody)"), std::string::npos)
        << refused.output();
    // Handed back before the next round, so that one file at a time is wrong and the message can
    // be traced to it.
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
}

}  // namespace
}  // namespace vh::host
