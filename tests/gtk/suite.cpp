// zel_gtk_suite ZEL DRIVER CASES WORK [NAME...]: the GUI suite on a real X display. Starts its own
// Xvfb (a free display found by -displayfd, a cookie of its own, no TCP), runs every case folder of
// CASES (or the ones named) one after another with DISPLAY set to it, and always stops it again.
// Without Xvfb the suite fails: it never passes by skipping.
//
// A case folder holds game/main.zel, `actions` (played by DRIVER while zel runs the application in
// a fresh folder WORK/NAME) and `expected_stderr`. With an `events` file, `zel --headless --events`
// runs first in the same folder (its standard error must equal `headless_stderr`, empty if that file
// is missing), so that the actions can compare what the display shows with the headless snapshots.
// An `environment` file holds NAME=VALUE lines set for the application on the display only.
// No window manager runs: the driver focuses, resizes and closes windows as one would. Showing a
// window maximized or minimized is a request to a window manager, so no case covers it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zel {
namespace {

constexpr double CASE_SECONDS = 40;              // one case, all its runs together
constexpr double EXIT_GRACE_SECONDS = 10;        // for zel to end once the driver is done
constexpr double DRIVER_AFTER_EXIT_SECONDS = 3;  // for the driver to finish once zel has ended
constexpr const char* DRIVER_STEP_TIMEOUT = "10";

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// ---- Processes ---------------------------------------------------------------------------------------

struct Child {
  pid_t pid;
  int32_t status;  // exit status once ended; 128 + signal when killed
  bool ended;
};

// Starts `argv` in `folder` with standard output and error going to files (null: inherited). The
// child dies with the suite, so that a killed suite leaves no display or application behind.
Child start_child(const std::vector<std::string>& argv, const std::string& folder, const char* out_path,
                  const char* err_path, int keep_fd = -1, const std::vector<std::string>& environment = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const std::string& line : environment) {
      size_t equals = line.find('=');
      if (equals != std::string::npos) setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
    }
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    if (out_path) dup2(open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    if (err_path) dup2(open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    for (int fd = 3; fd < 256; fd++) {
      if (fd != keep_fd) close(fd);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return Child{pid, pid < 0 ? 127 : -1, pid < 0};
}

// Waits for the child until `deadline`; false if it still runs then.
bool wait_child(Child* child, double deadline) {
  while (!child->ended) {
    int status = 0;
    pid_t done = waitpid(child->pid, &status, WNOHANG);
    if (done == child->pid) {
      child->ended = true;
      child->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (now_seconds() > deadline) return false;
    usleep(10000);
  }
  return true;
}

void kill_child(Child* child) {
  if (child->ended) return;
  kill(child->pid, SIGKILL);
  wait_child(child, now_seconds() + 5);
}

// ---- The display ---------------------------------------------------------------------------------------

// An authority file with one random cookie for any display number (the wildcard family), read by
// both the server and its clients: nobody without the file can use the suite's display.
bool write_authority(const std::string& path) {
  unsigned char cookie[16];
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(cookie), sizeof cookie)) return false;
  std::string record;
  auto put_counted = [&](const std::string& bytes) {
    record += static_cast<char>(bytes.size() >> 8);
    record += static_cast<char>(bytes.size() & 0xFF);
    record += bytes;
  };
  record += "\xFF\xFF";  // FamilyWild
  put_counted("");       // any address
  put_counted("");       // any display number
  put_counted("MIT-MAGIC-COOKIE-1");
  put_counted(std::string(reinterpret_cast<char*>(cookie), sizeof cookie));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool written = fd >= 0 && write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  if (fd >= 0 && close(fd) != 0) written = false;
  return written;
}

// Reads the display number Xvfb writes once it listens; -1 when it ends or stays silent.
int32_t read_display_number(int fd, double deadline) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    pollfd wanted = {fd, POLLIN, 0};
    int timeout = static_cast<int>((deadline - now_seconds()) * 1000);
    if (timeout <= 0 || poll(&wanted, 1, timeout) <= 0) return -1;
    char buffer[32];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return -1;
    text.append(buffer, static_cast<size_t>(got));
  }
  return atoi(text.c_str());
}

bool display_answers(double deadline) {
  while (now_seconds() < deadline) {
    if (Display* display = XOpenDisplay(nullptr)) {
      XCloseDisplay(display);
      return true;
    }
    usleep(20000);
  }
  return false;
}

// Starts Xvfb and points DISPLAY and XAUTHORITY at it for every process started afterwards.
bool start_display(const std::string& work, Child* server) {
  std::string authority = work + "/xauthority", log = work + "/xvfb.log";
  if (!write_authority(authority)) {
    fprintf(stderr, "zel_gtk_suite: cannot write %s\n", authority.c_str());
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) return false;
  *server = start_child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                         "1280x1024x24", "-auth", authority, "-noreset"},
                        "", log.c_str(), log.c_str(), fds[1]);
  close(fds[1]);
  int32_t number = read_display_number(fds[0], now_seconds() + 15);
  close(fds[0]);
  if (number < 0) {
    fprintf(stderr, "zel_gtk_suite: Xvfb did not start (is the xvfb package installed?)\n%s", read_file(log).c_str());
    return false;
  }
  std::string display = ":" + std::to_string(number);
  setenv("DISPLAY", display.c_str(), 1);
  setenv("XAUTHORITY", authority.c_str(), 1);
  if (!display_answers(now_seconds() + 10)) {
    fprintf(stderr, "zel_gtk_suite: Xvfb on %s does not answer\n", display.c_str());
    return false;
  }
  printf("Xvfb on display %s\n", display.c_str());
  fflush(stdout);
  return true;
}

// The desktop the applications see: the X11 backend of the toolkit, no accessibility bus or
// settings daemon (there is no session), and its built-in input method, so that typed text does
// not depend on what the machine has installed.
void set_application_environment() {
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
}

// ---- Cases -------------------------------------------------------------------------------------------

struct Suite {
  std::string zel, driver, cases, work;
};

std::vector<std::string> case_names(const std::string& cases) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(cases.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name[0] != '.' && file_exists(cases + "/" + name + "/actions")) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh folder for the case, holding a link to its game folder.
bool prepare_folder(const std::string& source, const std::string& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error || !std::filesystem::create_directory(folder, error)) return false;
  std::filesystem::create_directory_symlink(source + "/game", folder + "/game", error);
  return !error;
}

// Appends "what: expected ... shown ..." to *failure when the texts differ.
void compare_text(const char* what, const std::string& expected, const std::string& actual, std::string* failure) {
  if (expected == actual) return;
  *failure += std::string(what) + " differs\n--- expected ---\n" + expected + "--- actual ---\n" + actual;
}

// The headless run that writes the snapshots the actions compare with.
void run_headless(const Suite& suite, const std::string& source, const std::string& folder, double deadline,
                  std::string* failure) {
  std::string err = folder + "/headless.stderr";
  Child zel =
      start_child({suite.zel, "--headless", "--events", source + "/events", "."}, folder, "/dev/null", err.c_str());
  if (!wait_child(&zel, deadline)) {
    kill_child(&zel);
    *failure += "the headless run did not end\n";
  } else if (zel.status != 0) {
    *failure += "the headless run ended with status " + std::to_string(zel.status) + "\n" + read_file(err);
  } else {
    compare_text("the headless run's standard error", read_file(source + "/headless_stderr"), read_file(err), failure);
  }
}

// The NAME=VALUE lines of a case's environment file (none without one).
std::vector<std::string> read_environment(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(read_file(path));
  for (std::string line; std::getline(text, line);) {
    if (line.find('=') != std::string::npos && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// Waits for the driver until `deadline`, but not much longer than the application lives: once zel
// has ended, steps that wait for its windows could only time out. Says why when it stops waiting.
void wait_driver(Child* driver, Child* zel, double deadline, std::string* failure) {
  double zel_ended = 0;
  while (!wait_child(driver, std::min(deadline, now_seconds() + 0.05))) {
    if (now_seconds() >= deadline) {
      *failure += "the driver did not finish in time\n";
      return;
    }
    if (!zel_ended && wait_child(zel, now_seconds())) zel_ended = now_seconds();
    if (zel_ended && now_seconds() > zel_ended + DRIVER_AFTER_EXIT_SECONDS) {
      *failure += "zel ended before the actions were done\n";
      return;
    }
  }
}

// The application on the display with the driver playing the actions against it.
void run_on_display(const Suite& suite, const std::string& source, const std::string& folder, double deadline,
                    std::string* failure) {
  std::string err = folder + "/zel.stderr", driver_err = folder + "/driver.stderr";
  Child zel = start_child({suite.zel, "."}, folder, (folder + "/zel.stdout").c_str(), err.c_str(), -1,
                          read_environment(source + "/environment"));
  Child driver =
      start_child({suite.driver, source + "/actions", DRIVER_STEP_TIMEOUT}, folder, nullptr, driver_err.c_str());
  wait_driver(&driver, &zel, deadline, failure);
  kill_child(&driver);
  if (driver.status != 0) *failure += "the driver failed:\n" + read_file(driver_err);
  // An application whose actions failed was not asked to end: it is not waited for long.
  double grace = driver.status == 0 ? EXIT_GRACE_SECONDS : 1;
  if (!wait_child(&zel, std::min(deadline, now_seconds() + grace))) *failure += "zel did not end\n";
  kill_child(&zel);
  int32_t wanted = file_exists(source + "/fails") ? 1 : 0;
  if (zel.status != wanted)
    *failure += "zel ended with status " + std::to_string(zel.status) + ", expected " + std::to_string(wanted) + "\n";
  compare_text("the standard error", read_file(source + "/expected_stderr"), read_file(err), failure);
}

bool run_case(const Suite& suite, const std::string& name) {
  double start = now_seconds(), deadline = start + CASE_SECONDS;
  std::string source = suite.cases + "/" + name, folder = suite.work + "/" + name, failure;
  if (!prepare_folder(source, folder)) failure = "cannot prepare " + folder + "\n";
  if (failure.empty() && file_exists(source + "/events")) run_headless(suite, source, folder, deadline, &failure);
  if (failure.empty()) run_on_display(suite, source, folder, deadline, &failure);
  printf("%s %s (%.2f s)\n", failure.empty() ? "ok  " : "FAIL", name.c_str(), now_seconds() - start);
  if (!failure.empty()) printf("%s(files in %s)\n", failure.c_str(), folder.c_str());
  fflush(stdout);
  return failure.empty();
}

int32_t run_suite(const Suite& suite, std::vector<std::string> names) {
  if (names.empty()) names = case_names(suite.cases);
  if (names.empty()) {
    fprintf(stderr, "zel_gtk_suite: no cases in %s\n", suite.cases.c_str());
    return 1;
  }
  double start = now_seconds();
  Child server;
  if (!start_display(suite.work, &server)) {
    kill_child(&server);
    return 1;
  }
  set_application_environment();
  int32_t failed = 0;
  for (const std::string& name : names) failed += run_case(suite, name) ? 0 : 1;
  kill(server.pid, SIGTERM);
  if (!wait_child(&server, now_seconds() + 5)) kill_child(&server);
  printf("%d of %zu cases passed in %.2f s\n", static_cast<int32_t>(names.size()) - failed, names.size(),
         now_seconds() - start);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace zel

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: zel_gtk_suite ZEL DRIVER CASES WORK [NAME...]\n");
    return 2;
  }
  // Every path absolute: the children run in folders of their own.
  std::error_code error;
  std::filesystem::create_directories(argv[4], error);
  auto absolute = [](const char* path) { return std::filesystem::absolute(path).lexically_normal().string(); };
  zel::Suite suite{absolute(argv[1]), absolute(argv[2]), absolute(argv[3]), absolute(argv[4])};
  return zel::run_suite(suite, std::vector<std::string>(argv + 5, argv + argc));
}
