/*
 * Checks how display names parse and how NewConn turns a display, an authority file and the
 * environment into either a connection or an exactly worded error. Most tests start a real Xvfb,
 * while a scripted server stands in where the set-up must be malformed or the server must refuse
 * or hang up on demand. The server comes first in each connection test, because its display number
 * goes into the client's options, the authority entries and the expected messages. Outcomes are
 * read from the returned result and from a LogCapture that the client writes its notes to, so a
 * change of wording in the client shows up here.
 */
#include <X11/Xauth.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "pkg/x11/x11shm.hpp"
#include "test/support/env.hpp"
#include "test/support/file_kinds.hpp"
#include "test/support/log_capture.hpp"
#include "test/support/scratch.hpp"
#include "test/support/scripted_x.hpp"
#include "test/support/xvfb.hpp"

namespace orv::x11 {
namespace {

using testsupport::LogCapture;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;
using testsupport::XvfbServer;

TEST(ParseDisplayName, Table) {
  struct Case {
    const char* in;
    std::optional<DisplayName> want;
  };
  // A missing screen means 0, the host "unix" becomes the empty host, and the brackets of an IPv6
  // literal are dropped. Display n uses TCP port 6000 + n, so 59535 lands on 65535, the last port
  // there is, and 59536 is one too many.
  const Case cases[] = {
      {":0", DisplayName{"", 0, 0}},
      {":12.1", DisplayName{"", 12, 1}},
      {"unix:3", DisplayName{"", 3, 0}},
      {"box.example:1.2", DisplayName{"box.example", 1, 2}},
      {"[::1]:4", DisplayName{"::1", 4, 0}},
      {":59535", DisplayName{"", 59535, 0}},
      {":59536", std::nullopt},  // TCP port past 65535
      {"0", std::nullopt},
      {":", std::nullopt},
      {":x", std::nullopt},
      {":1.", std::nullopt},
      {":1.x", std::nullopt},
      {":-1", std::nullopt},
      {":1 ", std::nullopt},
      {":99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseDisplayName(c.in);
    if (c.want) {
      // The ASSERT must come before *got is read. It also leaves the test, so the rows after a
      // failing one do not run.
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      // The message quotes the input unaltered, which keeps a fault such as the trailing space in
      // ":1 " visible.
      EXPECT_EQ(got.error().text(), "bad display name \"" + std::string(c.in) + "\"");
    }
  }
}

// Over TCP the server cannot tell the agent's user and refuses its private
// segment: a loopback display is reached through the local socket, so
// captures work; without one the client says once why they cannot.
TEST(NewConn, LoopbackDisplayTakesTheLocalSocket) {
  for (const bool unixSocket : {true, false}) {
    SCOPED_TRACE(unixSocket ? "with the local socket" : "TCP only");
    std::vector<std::string> args{"-listen", "tcp"};
    // Leaves TCP as the only way in, so the client cannot switch to a local socket.
    if (!unixSocket) args.insert(args.end(), {"-nolisten", "unix", "-nolisten", "local"});
    XvfbServer server("640x480x24", args);
    ASSERT_EQ(server.error(), "");
    const std::string number = server.display().substr(1);
    LogCapture log;
    Client client(
        {.display = "127.0.0.1:" + number, .authorityFile = "/dev/null", .log = log.logger("x11"), .noteFd = log.fd()});
    auto conn = client.NewConn();
    ASSERT_TRUE(conn) << conn.error().text();
    // Succeeds over TCP as well: the extension is offered there, and the refusal shows only when
    // an image is asked for below.
    ASSERT_TRUE(client.InitSHM(**conn));
    ASSERT_TRUE(client.InitXinerama(**conn));
    auto image = client.GetImageData(**conn, 0, 0, 640, 480);
    EXPECT_EQ(image.has_value(), unixSocket) << (image ? "" : image.error().text());
    const std::string why = "DISPLAY=127.0.0.1:" + number + " reaches the X server over TCP";
    EXPECT_EQ(log.count(why), unixSocket ? 0u : 1u) << log.text();
    if (!unixSocket) {
      EXPECT_EQ(log.count("use DISPLAY=:" + number), 1u) << log.text();
    }
  }
}

// A server whose set-up claims more than it sent fails the connection; the
// client reads nothing beyond the set-up.
TEST(NewConn, RefusesASetupThatDoesNotFitItsLength) {
  // The set-up announces 200 screens in a body of 48 bytes. The fixed part of one screen takes 40
  // bytes in the X protocol, so a second one, screen 1 counting from 0, cannot fit and must stop
  // the parsing.
  auto server =
      testsupport::ScriptedXServer::onFreeDisplay(testsupport::SetupBuilder{.screens = 200, .bodyBytes = 48}.build());
  ASSERT_NE(server, nullptr);
  auto conn = Client({.display = server->display(), .authorityFile = "/dev/null"}).NewConn();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "Failed to initialise client malformed connection set-up: screen 1 runs past its end");
}

TEST(NewConn, FollowsDisplay) {
  XvfbServer server;
  ASSERT_EQ(server.error(), "");
  const std::string number = server.display().substr(1);
  struct Case {
    std::string display;
    const char* wantError;  // empty: connects
  };
  // The ".1" rows parse well and reach the server, but fail because it has only screen 0. The
  // empty and "nonsense" rows fail on the name alone.
  const Case cases[] = {
      {server.display(), ""},
      {"unix:" + number, ""},
      {server.display() + ".0", ""},
      {server.display() + ".1", "Failed to initialise client no screen 1 on the server"},
      {"", "Failed to initialise client DISPLAY is not set"},
      {"nonsense", "Failed to initialise client bad display name \"nonsense\""},
      // Loopback names this machine: the local socket serves, although the
      // server listens on no TCP port.
      {"127.0.0.1:" + number, ""},
      {"localhost:" + number + ".0", ""},
      {"[::1]:" + number, ""},
      {"127.0.0.1:" + number + ".1", "Failed to initialise client no screen 1 on the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    Client client({.display = c.display, .authorityFile = "/dev/null"});
    auto conn = client.NewConn();
    if (*c.wantError == '\0') {
      ASSERT_TRUE(conn) << conn.error().text();
      // Reading the width shows that the connection carries usable set-up data for the chosen
      // screen, not merely an open socket.
      EXPECT_EQ(client.DefaultScreen(**conn).widthInPixels, 640);
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), c.wantError);
    }
  }
  // Without a display given, DISPLAY names it, read at each connection.
  Client fromEnvironment({.authorityFile = "/dev/null"});
  // One client serves both rounds, first with DISPLAY set and then with it unset. The second round
  // would wrongly connect if the client kept the value it had read in the first.
  for (const std::optional<std::string>& display : {std::optional(server.display()), std::optional<std::string>()}) {
    ScopedEnv env("DISPLAY", display);
    auto conn = fromEnvironment.NewConn();
    EXPECT_EQ(conn.has_value(), display.has_value()) << (conn ? "" : conn.error().text());
    if (!display) {
      EXPECT_EQ(conn.error().text(), "Failed to initialise client DISPLAY is not set");
    }
  }
  // SIGKILL cannot be caught, so the server gets no chance to tidy up after itself. Only the start
  // of the message is compared below, since what follows "connect: " is the system's reason.
  server.signal(SIGKILL);
  auto gone = Client({.display = server.display(), .authorityFile = "/dev/null"}).NewConn();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("Failed to initialise client /tmp/.X11-unix/X" + number + ": connect: "))
      << gone.error().text();
}

// An authority file with one entry per (family, address, display, protocol, data).
struct Entry {
  uint16_t family;
  std::string address;
  // The display number as decimal text; empty matches any display.
  std::string number;
  std::string protocol;
  // Raw bytes rather than hex text; the length is stored beside them, so zero bytes are allowed.
  std::string data;
};

// Writes the entries in the given order, which matters because the first match wins. Opening with
// "wb" empties an existing file, so a path can be reused from case to case. A failed ASSERT in
// here returns from this helper only: the test is marked as failed, but its caller carries on.
void writeAuthority(const std::string& path, const std::vector<Entry>& entries) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Copied on purpose: Xauth holds non-const char pointers, which data() gives only for a mutable
  // string. The copy outlives the XauWriteAuth call that reads through them.
  for (auto e : entries) {
    Xauth a{};
    a.family = e.family;
    // Xauth counts its strings in 16 bits, so no field may exceed 65535 bytes.
    a.address_length = static_cast<unsigned short>(e.address.size());
    a.address = e.address.data();
    a.number_length = static_cast<unsigned short>(e.number.size());
    a.number = e.number.data();
    a.name_length = static_cast<unsigned short>(e.protocol.size());
    a.name = e.protocol.data();
    a.data_length = static_cast<unsigned short>(e.data.size());
    a.data = e.data.data();
    ASSERT_EQ(XauWriteAuth(f, &a), 1);
  }
  std::fclose(f);
}

TEST(NewConn, AuthenticatesWithTheDisplaysCookie) {
  ScratchDir scratch;
  const std::string dir = scratch.path() + "/";
  const std::string serverAuth = dir + "server.auth";
  const std::string cookie(16, '\x5a');
  // Zeroed, and gethostname is given one byte less than its size, so the name ends in a null even
  // if it is cut short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // Must be written before the server starts with it. The display number is not known yet, hence
  // the wildcard entry without a number.
  writeAuthority(serverAuth, {{FamilyWild, "", "", "MIT-MAGIC-COOKIE-1", cookie}});
  XvfbServer server("640x480x24", {"-auth", serverAuth});
  ASSERT_EQ(server.error(), "");
  const std::string number = server.display().substr(1);

  struct Case {
    const char* name;
    std::vector<Entry> entries;  // none: the file does not exist
    const char* wantError;       // empty: connects
  };
  // As long as the real cookie, so that only its content can cause the refusal.
  const std::string wrong(16, '\x11');
  // In "first match wins", the first entry names another host and the second display 999, so the
  // third is used and the wrong cookie in the fourth must not be. The last two cases differ in who
  // refuses: a matching entry with an unsupported protocol fails in the client, while no matching
  // entry lets it go on without a cookie, and the server turns it away.
  const std::vector<Case> cases = {
      {"this host and display", {{FamilyLocal, host, number, "MIT-MAGIC-COOKIE-1", cookie}}, ""},
      {"any display of this host", {{FamilyLocal, host, "", "MIT-MAGIC-COOKIE-1", cookie}}, ""},
      {"wildcard", {{FamilyWild, "", number, "MIT-MAGIC-COOKIE-1", cookie}}, ""},
      {"first match wins",
       {{FamilyLocal, "elsewhere", number, "MIT-MAGIC-COOKIE-1", wrong},
        {FamilyLocal, host, "999", "MIT-MAGIC-COOKIE-1", wrong},
        {FamilyLocal, host, number, "MIT-MAGIC-COOKIE-1", cookie},
        {FamilyLocal, host, number, "MIT-MAGIC-COOKIE-1", wrong}},
       ""},
      {"wrong cookie",
       {{FamilyLocal, host, number, "MIT-MAGIC-COOKIE-1", wrong}},
       "Failed to initialise client X server refused the connection: Invalid MIT-MAGIC-COOKIE-1 key"},
      {"another protocol",
       {{FamilyLocal, host, number, "XDM-AUTHORIZATION-1", cookie}},
       "Failed to initialise client unsupported authority protocol \"XDM-AUTHORIZATION-1\""},
      {"no entry for the display",
       {{FamilyLocal, host, "999", "MIT-MAGIC-COOKIE-1", cookie}},
       "Failed to initialise client X server refused the connection: Authorization required, but no authorization "
       "protocol specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "client.auth";
    writeAuthority(path, c.entries);
    LogCapture log;
    Client client({.display = server.display(), .authorityFile = path, .log = log.logger("x11"), .noteFd = log.fd()});
    auto conn = client.NewConn();
    const std::string notes = log.text();
    if (*c.wantError == '\0') {
      EXPECT_TRUE(conn) << conn.error().text();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), c.wantError);
    }
    // Holds for the failing cases too: the file could be read, so nothing may be noted about it
    // even when the server refuses the cookie.
    EXPECT_EQ(notes.find("authority info"), std::string::npos) << notes;
  }
}

// Without a readable authority file the client says so twice and tries
// without a cookie. The file given comes first, then XAUTHORITY, then
// $HOME/.Xauthority.
TEST(NewConn, WithoutAnAuthorityFileConnectsWithoutCookie) {
  XvfbServer server;
  ASSERT_EQ(server.error(), "");
  ScratchDir scratch;
  const std::string home = scratch.path("home");
  // The directory exists but holds no .Xauthority, so the error concerns the file itself.
  std::filesystem::create_directories(home);
  struct Case {
    // For the two variables, nullopt means unset, which differs from set but empty.
    std::optional<std::string> given, xauthority, home;
    std::string reason;
  };
  // Each row points its sources at different paths, so the path in the note tells which one was
  // used. The fourth row shows that an empty XAUTHORITY counts as unset and falls through to HOME.
  const Case cases[] = {
      {"/nonexistent/given", "/nonexistent/auth", "/", "open /nonexistent/given: no such file or directory"},
      {std::nullopt, "/nonexistent/auth", "/", "open /nonexistent/auth: no such file or directory"},
      {std::nullopt, std::nullopt, home, "open " + home + "/.Xauthority: no such file or directory"},
      {std::nullopt, "", home, "open " + home + "/.Xauthority: no such file or directory"},
      {std::nullopt, std::nullopt, std::nullopt, "neither XAUTHORITY nor HOME is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ScopedEnv auth("XAUTHORITY", c.xauthority);
    ScopedEnv homeEnv("HOME", c.home);
    LogCapture log;
    Client client(
        {.display = server.display(), .authorityFile = c.given, .log = log.logger("x11"), .noteFd = log.fd()});
    auto conn = client.NewConn();
    const std::string notes = log.text();
    EXPECT_TRUE(conn) << conn.error().text();
    // The leading ": " and the closing newline pin the whole message, so extra text after the
    // reason would fail.
    EXPECT_NE(notes.find(": Could not get authority info: " + c.reason + "\n"), std::string::npos) << notes;
    EXPECT_NE(notes.find(": Trying connection without authority info...\n"), std::string::npos) << notes;
  }
}

// Only a regular file of at most 1 MiB is read as the authority file;
// whatever else stands in its place (the FIFO and the terminal hold an
// entry whose protocol would fail the connection, were it read) is named in
// the notes, and the client goes on without a cookie, never waiting on it
// nor taking the terminal as its own.
TEST(NewConn, ReadsOnlyARegularAuthorityFile) {
  XvfbServer server;
  ASSERT_EQ(server.error(), "");
  ScratchDir scratch;
  const std::string unsupported = scratch.path("unsupported");
  // A wildcard entry matches every display, so reading it is bound to fail the connection with the
  // unsupported protocol.
  writeAuthority(unsupported, {{FamilyWild, "", "", "XDM-AUTHORIZATION-1", std::string(16, 'x')}});
  const std::string entry = testsupport::readFile(unsupported);
  const std::string huge = scratch.path("huge");
  // The size is the entry plus 1 MiB, just over the limit. With the entry in front, a client that
  // read only the first part would still meet it and fail to connect.
  testsupport::writeFile(huge, entry + std::string(1 << 20, '\0'));
  const std::string otherDisplay = scratch.path("other");
  writeAuthority(otherDisplay, {{FamilyWild, "", "999", "MIT-MAGIC-COOKIE-1", std::string(16, 'x')}});
  const std::string empty = scratch.path("empty");
  testsupport::writeFile(empty, "");

  struct Case {
    std::string name, path;
    std::string reason;  // of the note; none when read
  };
  std::vector<Case> cases = {
      {"a regular file without the display's entry", otherDisplay, ""},
      {"an empty file", empty, ""},
      {"over 1 MiB", huge, huge + " is larger than 1 MiB"},
  };
  const testsupport::FileKinds kinds(entry);
  for (const auto& kind : kinds.kinds()) {
    cases.push_back({kind.name, kind.path, kind.path + " is " + kind.found + ", not a regular file"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Client client({.display = server.display(), .authorityFile = c.path, .log = log.logger("x11"), .noteFd = log.fd()});
    auto conn = client.NewConn();
    EXPECT_TRUE(conn) << conn.error().text();
    const std::string notes = log.text();
    if (c.reason.empty()) {
      EXPECT_EQ(notes.find("authority info"), std::string::npos) << notes;
    } else {
      EXPECT_NE(notes.find(": Could not get authority info: " + c.reason + "\n"), std::string::npos) << notes;
      EXPECT_NE(notes.find(": Trying connection without authority info...\n"), std::string::npos) << notes;
    }
    // Opening a terminal without O_NOCTTY can make it the controlling terminal of a session leader
    // that has none, so the connection is made once more under a helper that detects this.
    EXPECT_FALSE(testsupport::takesControllingTerminal(
        [&] { (void)Client({.display = server.display(), .authorityFile = c.path, .noteFd = log.fd()}).NewConn(); }));
  }
  // The counterpart of the cases above: the same entry in a regular file does fail the connection,
  // so their success means that it was not read.
  auto unsupportedRead = Client({.display = server.display(), .authorityFile = unsupported}).NewConn();
  ASSERT_FALSE(unsupportedRead);
  EXPECT_EQ(unsupportedRead.error().text(),
            "Failed to initialise client unsupported authority protocol \"XDM-AUTHORIZATION-1\"");
}

// A client that tries again and again while the authority file stays
// unreadable and the server refuses it (or hangs up) notes each once; again
// when a reason changes, and after a connection has been made. libxcb, which
// would write the server's reason to standard error at every refusal, is
// never handed a server that refuses.
TEST(NewConn, NotesOncePerReason) {
  auto server = testsupport::ScriptedXServer::onFreeDisplay();
  ASSERT_NE(server, nullptr);
  ScratchDir scratch;
  // Nothing exists here at first, so opening dir/auth reports a missing file. A later step puts a
  // regular file at this path, and the same open then reports "not a directory".
  const std::string dir = scratch.path("a");
  LogCapture log;
  Client client(
      {.display = server->display(), .authorityFile = dir + "/auth", .log = log.logger("x11"), .noteFd = log.fd()});
  const std::string missing = "Could not get authority info: open " + dir + "/auth: no such file or directory";
  const std::string notDir = "Could not get authority info: open " + dir + "/auth: not a directory";
  const std::string trying = "Trying connection without authority info...";
  const std::string refused = "X server refused the connection: scripted refusal";
  const std::string hungUp = "connection to the X server lost";
  using Answer = testsupport::ScriptedXServer::Answer;
  struct Step {
    const char* name;
    std::function<void()> before;
    Answer answer;
    std::vector<std::string> wantNotes;  // those this step adds
  };
  // The order matters, as one client remembers across the steps what it has noted. In the third
  // step only the file's reason changes, so the refusal is not noted again. Hanging up is a new
  // reason and adds a single note. The served step adds none, though the file is still unreadable,
  // but it clears the memory, so the last step brings all three notes back.
  const Step steps[] = {
      {"refused, the file missing", [] {}, Answer::kRefuse, {missing, trying, refused}},
      {"refused again", [] {}, Answer::kRefuse, {}},
      {"refused, the file unreadable for another reason",
       [&] { testsupport::writeFile(dir, ""); },
       Answer::kRefuse,
       {notDir, trying}},
      {"refused again", [] {}, Answer::kRefuse, {}},
      {"hung up on", [] {}, Answer::kHangUp, {hungUp}},
      {"hung up on again", [] {}, Answer::kHangUp, {}},
      {"served", [] {}, Answer::kServe, {}},
      {"refused after a connection", [] {}, Answer::kRefuse, {notDir, trying, refused}},
  };
  // Standard error, where libxcb would write, goes to a file meanwhile.
  const std::string stderrFile = scratch.path("stderr");
  // Kept so that standard error can be restored after the loop. Until then only EXPECT may be
  // used, since an ASSERT would return with standard error still pointing at the file.
  const int savedStderr = ::dup(STDERR_FILENO);
  const int captured = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(captured, 0);
  ::dup2(captured, STDERR_FILENO);
  // Grows with each step and is compared with the whole log, so a note repeated in a step that
  // should add none appears as an extra line.
  std::vector<std::string> want;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    server->answer(step.answer);
    auto conn = client.NewConn();
    EXPECT_EQ(conn.has_value(), step.answer == Answer::kServe);
    if (!conn) {
      const std::string& cause = step.answer == Answer::kRefuse ? refused : hungUp;
      EXPECT_EQ(conn.error().text(), "Failed to initialise client " + cause);
    }
    want.insert(want.end(), step.wantNotes.begin(), step.wantNotes.end());
    std::vector<std::string> notes;
    // Cuts the logger's prefix, up to the first ": " after the source position: "conn.cpp:12:
    // Trying" becomes "Trying". Colons within the message itself stay.
    for (const auto& line : log.lines()) notes.push_back(line.substr(line.find(": ", line.find(".cpp:")) + 2));
    EXPECT_EQ(notes, want);
  }
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(captured);
  EXPECT_EQ(testsupport::readFile(stderrFile), "");
}

}  // namespace
}  // namespace orv::x11
