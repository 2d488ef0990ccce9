// The installed application, run from its prefix while the clone's build and
// .cache folders are moved away (tests/install/installed-app does that and
// starts this program, copied out of the build folder, under Xvfb):
// the layout and the version, browser mode answering a question with its own
// llama-server and indexing a document with its own ONNX Runtime, and the
// desktop window with the class the menu entry names.
//
// Environment: ZENTARO_PREFIX (the installed prefix), ZENTARO_FIXTURES (tiny.gguf
// and embedding-model/), ZENTARO_CLONE (the clone, from which nothing may be
// mapped), DISPLAY (for the window).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/web_program.hpp"

// Last: Xlib's macros (Success, None, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Examines an installed prefix from outside its programs. Small helpers run a program, read
// desktop entries and PNG headers, walk /proc and query the X server, and three tests build on
// them: one for the files on disk, one that drives the web program over HTTP, and one that looks
// at the desktop program's window. The pid of a started program is the thread through the last
// two, since child processes, mapped files and windows are all found by it. Both give their
// program a new data and cache folder, so nothing from an earlier run takes part.
extern char** environ;

namespace zentaro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

fs::path from_env(const char* name) {
  const char* value = std::getenv(name);
  // ADD_FAILURE marks the test as failed but lets it run on, with an empty path for a variable
  // that is unset or empty.
  if (!value || !*value) ADD_FAILURE() << name << " is not set";
  return value ? fs::path(value) : fs::path();
}

fs::path prefix() { return from_env("ZENTARO_PREFIX"); }
fs::path fixtures() { return from_env("ZENTARO_FIXTURES"); }

// A file that cannot be opened reads as "", so a search for expected text fails in the calling
// test and nothing is thrown here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a program and returns its standard output (and its exit status).
std::pair<std::string, int> run_output(const std::vector<std::string>& args) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child, in the order added: the pipe's write end becomes its standard
  // output, then its copy of the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which outlive the spawn. posix_spawn wants
  // non-const pointers and a null at the end of the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] has to be a path to the program.
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its write end before reading. While it stayed open, read would never
  // report the end of the output and the loop below would hang.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // The pipe is drained before waitpid. In the other order, a child that writes more than the pipe
  // holds would block while the parent waits for it to exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which cannot be confused with an exit status, as those run
  // from 0 to 255.
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // The search for '=' guards line[0], because an empty line has no '=' and is dropped first.
    // The split is at the first '=', so "A=b=c" gives key A with value "b=c". A key that comes
    // again replaces the earlier value.
    if (eq != std::string::npos && line[0] != '#' && line[0] != '[') keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// Width and height from a PNG file's header.
std::pair<int, int> png_size(const fs::path& file) {
  // A PNG starts with an 8-byte signature, then the header chunk's length and type at 4 bytes
  // each, so the width sits at offset 16 and the height at 20. 24 bytes cover both, and a shorter
  // or different file gives {0, 0}.
  const std::string head = read_file(file).substr(0, 24);
  if (head.size() < 24 || head.substr(1, 3) != "PNG") return {0, 0};
  auto be32 = [&](std::size_t at) {
    // The numbers are big-endian. The casts to unsigned char keep bytes of 0x80 and above from
    // being sign-extended. For example 00 00 02 00 gives 2 << 8 = 512.
    return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
           (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
  };
  return {be32(16), be32(20)};
}

// The files a process has mapped (its libraries among them).
std::vector<std::string> mapped_files(pid_t pid) {
  std::vector<std::string> files;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    // The path is the last field of a line in maps, so it runs from the first slash to the end.
    // Anonymous memory and entries such as [heap] have no slash and are skipped. A file mapped in
    // several parts appears several times.
    const auto slash = line.find('/');
    if (slash != std::string::npos) files.push_back(line.substr(slash));
  }
  return files;
}

// Fails for every file a process has mapped from the clone.
void expect_nothing_from_the_clone(pid_t pid) {
  // The kernel lists resolved paths, so links in the clone's path are resolved before comparing.
  // The final slash keeps a neighbour such as /src/app-2 from matching a clone at /src/app.
  const std::string clone = fs::weakly_canonical(from_env("ZENTARO_CLONE")).string() + "/";
  for (const auto& file : mapped_files(pid)) EXPECT_FALSE(file.starts_with(clone)) << file;
}

// Finds child processes by reading the parent's pid from the stat file of every numbered folder in
// /proc. Zombies are left out, as they have ended and merely wait to be reaped.
std::vector<pid_t> children(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state ppid ...", and the name may itself hold spaces and
    // parentheses, so the last ')' marks its end. "12 (a) b) S 7" leaves "S 7" after skipping two
    // characters. A process that went after the listing yields an empty line and is passed over.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

fs::path fresh_folder(const std::string& what) {
  // The pid in the name keeps two runs at the same time apart. Since pids come round again,
  // remains under the same name are cleared first.
  const fs::path dir = fs::temp_directory_path() / ("zentaro-installed-" + what + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(InstalledApp, PlacesEveryFileAndKnowsItsVersion) {
  const fs::path p = prefix();
  for (const char* program : {"bin/zentarogpt", "bin/zentarogpt-web", "libexec/zentarogpt/llama-server"}) {
    EXPECT_EQ(access((p / program).c_str(), X_OK), 0) << program;
  }
  EXPECT_TRUE(fs::is_directory(p / "libexec/zentarogpt/bin"));
  EXPECT_TRUE(fs::is_regular_file(p / "lib/zentarogpt/libonnxruntime.so"));
  for (const char* page : {"zentarogpt", "zentarogpt-web"}) {
    EXPECT_TRUE(fs::is_regular_file(p / "share/man/man1" / (std::string(page) + ".1.gz"))) << page;
  }

  // One version everywhere: the programs and the metainfo's newest release.
  EXPECT_EQ(run_output({(p / "bin/zentarogpt").string(), "--version"}),
            std::make_pair("zentarogpt " + std::string(ZENTARO_VERSION) + "\n", 0));
  EXPECT_EQ(run_output({(p / "bin/zentarogpt-web").string(), "--version"}),
            std::make_pair("zentarogpt-web " + std::string(ZENTARO_VERSION) + "\n", 0));
  const std::string metainfo = read_file(p / "share/metainfo/com.zentarogpt.app.metainfo.xml");
  // The closing quote belongs to the pattern: without it, version 1.2 would also be found in a
  // release 1.20.
  EXPECT_NE(metainfo.find("<release version=\"" + std::string(ZENTARO_VERSION) + "\""), std::string::npos);

  // The menu entry starts the installed program and names the window's class and the icon.
  const auto entry = desktop_entry(p / "share/applications/com.zentarogpt.app.desktop");
  // at() throws when the key is absent, which gtest reports as a failure of this test.
  EXPECT_EQ(entry.at("Exec"), (p / "bin/zentarogpt").string());
  EXPECT_EQ(entry.at("StartupWMClass"), "com.zentarogpt.app");
  EXPECT_EQ(entry.at("Icon"), "com.zentarogpt.app");
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const auto file = p / "share/icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                      "com.zentarogpt.app.png";
    // The size comes from the image's own header and must agree with the folder's name. An absent
    // icon reads as {0, 0} and so matches none of the sizes.
    EXPECT_EQ(png_size(file), std::make_pair(size, size)) << file;
  }
  const std::string svg = read_file(p / "share/icons/hicolor/scalable/apps/com.zentarogpt.app.svg");
  // This check gives the next one its meaning: an unreadable file reads as "", in which no "<text"
  // would be found either.
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_EQ(svg.find("<text"), std::string::npos) << "the lettering should be outlines";

  const std::string copyright = read_file(p / "share/doc/zentarogpt/copyright");
  for (const char* part : {"ONNX Runtime", "llama.cpp", "@fontsource/outfit", "OFL-1.1", "SIL OPEN FONT LICENSE"}) {
    EXPECT_NE(copyright.find(part), std::string::npos) << part;
  }
}

// The installed browser-mode program with the tiny model in its data folder:
// it serves its page, starts its own llama-server, answers, and indexes an
// upload with its own ONNX Runtime.
TEST(InstalledApp, BrowserModeAnswersWithItsOwnServerAndRuntime) {
  const fs::path p = prefix();
  const fs::path root = fresh_folder("web");
  fs::create_directories(root / "data/com.zentarogpt.app/models");
  fs::copy_file(fixtures() / "tiny.gguf", root / "data/com.zentarogpt.app/models/zentarogpt.gguf");
  const fs::path embedding = root / "cache/com.zentarogpt.app/embedding/all-MiniLM-L6-v2";
  fs::create_directories(embedding / "onnx");
  fs::copy_file(fixtures() / "embedding-model/all-minilm-l6-v2-q.onnx", embedding / "onnx/model_quantized.onnx");
  fs::copy_file(fixtures() / "embedding-model/all-minilm-l6-v2-q-tokenizer.json", embedding / "tokenizer.json");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the program starts.
  std::ofstream(embedding / "tokenizer_config.json") << R"({"model_max_length": 512, "do_lower_case": true})";

  // Port 1 on the loopback address is expected to have no listener, so connections to these hosts
  // are refused at once and the test does not depend on the network.
  const std::string closed = "http://127.0.0.1:1";
  // The test picks the port itself, so that it can ask the server's /health directly further down.
  const int server_port = testing::free_port();
  auto program = testing::start_web_program_with((p / "bin/zentarogpt-web").string(),
                                                 {{"XDG_DATA_HOME", (root / "data").string()},
                                                  {"XDG_CACHE_HOME", (root / "cache").string()},
                                                  {"ZENTAROGPT_MODEL_HOST", closed},
                                                  {"ZENTAROGPT_SEARCH_HOST", closed},
                                                  {"ZENTAROGPT_ANSWERS_HOST", closed},
                                                  {"ZENTAROGPT_IMAGES_HOST", closed},
                                                  {"ZENTAROGPT_SEARCH_HOME", closed},
                                                  {"ZENTAROGPT_PROXY1_HOST", closed},
                                                  {"ZENTAROGPT_PROXY2_HOST", closed},
                                                  {"ZENTAROGPT_SERVER_PORT", std::to_string(server_port)}});
  ASSERT_GT(program.port, 0);
  auto call = [&](const std::string& cmd, const json& args = json::object()) {
    // A client for each call lets the asking thread further down wait for its answer while this
    // thread goes on polling the state.
    httplib::Client client("127.0.0.1", program.port);
    client.set_read_timeout(120s);
    return testing::invoke_program(client, program, {{"cmd", cmd}, {"args", args}});
  };
  auto state = [&] { return call("getState")["ok"]["state"]; };

  // Its page, from the executable itself.
  httplib::Client page("127.0.0.1", program.port);
  auto index = page.Get("/?token=" + program.token);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("<div id=\"root\">"), std::string::npos);

  // Its own server, started at start-up in its own working folder.
  pid_t server = -1;
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (pid_t child : children(program.pid)) {
          std::error_code ec;
          // The child is recognised by the file it executes, so a server of the same name from
          // another folder does not count. With the error code, a child that exits in between
          // gives an empty path and no exception.
          if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) ==
              p / "libexec/zentarogpt/llama-server") {
            server = child;
          }
        }
        httplib::Client health("127.0.0.1", server_port);
        auto res = health.Get("/health");
        // Both conditions are needed: the process can exist before it listens, and the health
        // answer alone would not give the pid used below.
        return server > 0 && res && res->status == 200;
      },
      60s));
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server) + "/cwd", ec), p / "libexec/zentarogpt/bin");

  // The tiny model's random words run to the context's end: a good part of
  // a reply is enough, then it is stopped.
  ASSERT_TRUE(testing::eventually([&] { return state()["dbReady"] == true; }));
  // sendMessage runs on its own thread so that this one can watch the reply grow and stop it.
  std::jthread asking([&] { call("sendMessage", {{"text", "Tell me about the harbour"}}); });
  std::string streamed;
  EXPECT_TRUE(testing::eventually(
      [&] {
        const json streaming = state()["streamingContent"];
        // streamingContent is not a string at times when nothing is streaming, and
        // get<std::string>() would throw on it.
        streamed = streaming.is_string() ? streaming.get<std::string>() : "";
        return streamed.size() > 200;
      },
      120s));
  // Stopping comes before join, which would otherwise wait for the whole reply.
  call("stopGeneration");
  asking.join();
  ASSERT_TRUE(testing::eventually([&] { return state()["isGenerating"] == false; }));
  const json messages = state()["messages"];
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["role"], "assistant");
  const std::string reply = messages.back()["content"];
  EXPECT_EQ(reply.find("Model not started"), std::string::npos) << reply;
  // The comparison covers the first 200 bytes, since more text may have arrived between the last
  // poll and the stop. The poll above ends with more than 200, so the prefix is full length.
  EXPECT_TRUE(reply.starts_with(streamed.substr(0, 200))) << "the stored reply is not what the server streamed";

  // A document indexed with the bundled ONNX Runtime.
  const std::string text = "The lighthouse keeper logged every ship that passed the point in winter.";
  // An upload takes two steps: this command announces name and size and returns a ticket per file,
  // then the bytes are posted to the address in the ticket.
  const json tickets = call("handleFileUpload", {{"files", {{{"name", "log.txt"}, {"size", text.size()}}}}})["ok"];
  ASSERT_EQ(tickets.size(), 1u) << tickets;
  httplib::Client upload("127.0.0.1", program.port);
  auto sent = upload.Post(tickets[0]["upload"].get<std::string>(), {{"Authorization", "Bearer " + program.token}},
                          text, "application/octet-stream");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);
  json document;
  EXPECT_TRUE(testing::eventually(
      [&] {
        const json s = state();
        // With no document listed yet this is a null value, whose "status" equals neither word
        // below, so the poll goes on.
        document = s["uploadedDocuments"].empty() ? json() : s["uploadedDocuments"][0];
        // An error ends the poll as well, so a failed document is printed by the check below
        // without waiting out the 60 seconds.
        return (document["status"] == "ready" || document["status"] == "error") && s["isProcessingFile"] == false;
      },
      60s));
  EXPECT_EQ(document["status"], "ready") << document;
  const auto embedded = testing::sqlite_rows(root / "data/com.zentarogpt.app/nimbral.db",
                                             "SELECT length(embedding) > 100 FROM document_chunks");
  // One row holding "1" says two things: the text made a single chunk, and the length of its
  // embedding is above 100.
  EXPECT_EQ(embedded, std::vector<std::string>{"1"});
  // The maps are read after the document has been indexed, by which time the runtime has been
  // loaded.
  const auto maps = mapped_files(program.pid);
  EXPECT_NE(std::find(maps.begin(), maps.end(), (p / "lib/zentarogpt/libonnxruntime.so").string()), maps.end());
  expect_nothing_from_the_clone(program.pid);
  expect_nothing_from_the_clone(server);

  EXPECT_EQ(testing::end_web_program(program), 0);
  // Signal 0 delivers nothing and merely tests whether the pid exists, so a non-zero result means
  // that the server is gone along with its parent.
  EXPECT_TRUE(testing::eventually([&] { return kill(server, 0) != 0; }));
  fs::remove_all(root);
}

// What window_of learned about one window. Fields keep their defaults when the window lacks the
// property, and id lets shows_the_page fetch the pixels later.
struct WindowSeen {
  Window id = 0;
  std::string name, klass, title;
  int width = 0, height = 0;
  bool has_icon = false;
};

std::optional<std::string> text_property(Display* display, Window window, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length is counted in units of 4 bytes, so at most 4096 bytes are read. A property that
  // does not exist still returns Success but leaves data null, hence the second test.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actual, &format,
                         &count, &after, &data) != Success || !data) {
    return std::nullopt;
  }
  // count is a number of items, which equals bytes for text in 8-bit format. The text is copied
  // before XFree releases Xlib's buffer.
  std::string text(reinterpret_cast<char*>(data), count);
  XFree(data);
  return text;
}

// The viewable top-level window of process `pid`, if it has one yet.
std::optional<WindowSeen> window_of(Display* display, pid_t pid) {
  Window root_return, parent;
  Window* windows = nullptr;
  unsigned int count = 0;
  // Looks at the direct children of the root window, which is where a program's window sits as
  // long as no window manager puts it inside a frame.
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &windows, &count)) return std::nullopt;
  std::optional<WindowSeen> seen;
  for (unsigned int i = 0; i < count && !seen; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, windows[i], &attributes) || attributes.map_state != IsViewable) continue;
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, windows[i], XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &actual, &format, &items, &after, &data) != Success || !data) {
      continue;
    }
    // Xlib hands over 32-bit property items as an array of long, even where long has 64 bits, so
    // the pid is read as unsigned long and then narrowed.
    const auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
    if (owner != pid) continue;
    WindowSeen w{.id = windows[i], .width = attributes.width, .height = attributes.height};
    XClassHint hint;
    if (XGetClassHint(display, windows[i], &hint)) {
      // The two strings belong to the caller, so they are copied here and released with XFree just
      // below. Either may be null.
      w.name = hint.res_name ? hint.res_name : "";
      w.klass = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    w.title = text_property(display, windows[i], "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False))
                  .value_or("");
    Atom icon_type;
    int icon_format;
    unsigned long icon_items = 0, icon_after;
    unsigned char* icon = nullptr;
    if (XGetWindowProperty(display, windows[i], XInternAtom(display, "_NET_WM_ICON", False), 0, 4, False,
                           XA_CARDINAL, &icon_type, &icon_format, &icon_items, &icon_after, &icon) == Success &&
        icon) {
      // Icon data starts with width and height, followed by the pixels. Four items are asked for,
      // and more than two means that at least one pixel is there.
      w.has_icon = icon_items > 2;
      XFree(icon);
    }
    seen = w;
  }
  if (windows) XFree(windows);
  return seen;
}

// Whether the window shows the page's lime green (#a3e635: the logo, the buttons).
bool shows_the_page(Display* display, const WindowSeen& w) {
  // A null image counts as "not yet", as the caller polls this function until its deadline.
  XImage* image = XGetImage(display, w.id, 0, 0, static_cast<unsigned>(w.width), static_cast<unsigned>(w.height),
                            AllPlanes, ZPixmap);
  if (!image) return false;
  int lime = 0;
  // Every second pixel in both directions is sampled: a window of 800 by 600 gives 400 * 300 =
  // 120,000 samples, of which more than 50 must be lime.
  for (int y = 0; y < w.height; y += 2) {
    for (int x = 0; x < w.width; x += 2) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // The shifts expect 8 bits per channel with red at bit 16, green at bit 8 and blue at bit 0.
      const int r = static_cast<int>((pixel & image->red_mask) >> 16), g = static_cast<int>((pixel & image->green_mask) >> 8),
                b = static_cast<int>(pixel & image->blue_mask);
      // A difference below 24 allows for blended edges: red may be 140 to 186, green 207 to 253
      // and blue 30 to 76.
      if (std::abs(r - 0xa3) < 24 && std::abs(g - 0xe6) < 24 && std::abs(b - 0x35) < 24) ++lime;
    }
  }
  XDestroyImage(image);
  return lime > 50;
}

// The installed desktop program once on the virtual display: its window is
// the one the menu entry describes, and it draws the embedded page.
TEST(InstalledApp, DesktopWindowIsTheMenuEntrysAndShowsThePage) {
  const fs::path p = prefix();
  const char* display_name = std::getenv("DISPLAY");
  ASSERT_TRUE(display_name) << "run under xvfb-run";
  Display* display = XOpenDisplay(display_name);
  ASSERT_TRUE(display);
  // A window may go between listing and asking about it: no reason to end the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  const fs::path root = fresh_folder("desktop");
  const std::string closed = "http://127.0.0.1:1";
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      // The installed icon theme folder, where a desktop looks for the entry's icon.
      {"XDG_DATA_DIRS", (p / "share").string() + ":/usr/local/share:/usr/share"},
      {"ZENTAROGPT_MODEL_HOST", closed},
      {"ZENTAROGPT_SERVER_PORT", std::to_string(testing::free_port())}};
  // The variables are set in this process because the child is started with environ. They are
  // removed again right after the spawn.
  for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
  const std::string program = (p / "bin/zentarogpt").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  for (const auto& [name, value] : variables) unsetenv(name.c_str());

  std::optional<WindowSeen> window;
  EXPECT_TRUE(testing::eventually([&] { return (window = window_of(display, pid)).has_value(); }, 60s));
  // A plain if and no ASSERT: without a window the test must still reach the lines that end the
  // program and remove the folder.
  if (window) {
    const auto entry = desktop_entry(p / "share/applications/com.zentarogpt.app.desktop");
    EXPECT_EQ(window->klass, entry.at("StartupWMClass"));
    EXPECT_EQ(window->name, entry.at("StartupWMClass"));
    EXPECT_EQ(window->title, "ZentaroGPT");
    EXPECT_EQ(window->width, 800);
    EXPECT_EQ(window->height, 600);
    EXPECT_TRUE(window->has_icon) << "the icon com.zentarogpt.app was not found in the installed theme";
    // The window can be visible before the page has been drawn, so the colour is polled for.
    EXPECT_TRUE(testing::eventually([&] { return shows_the_page(display, *window); }, 60s));
    expect_nothing_from_the_clone(pid);
  }

  // The program has to turn SIGTERM into an orderly exit: death by the signal itself would make
  // WIFEXITED false. waitpid also reaps the child.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  XCloseDisplay(display);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zentaro
