// What target-tracker-replay takes as VIDEO, and the one line it gives for each source it
// cannot read: files, folders, names that are no file, network URLs, cameras.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "local_http_server.h"
#include "local_port.h"
#include "replay_fixtures.h"
#include "run_tool.h"
#include "scratch_dir.h"

namespace {

using Names = std::vector<std::string>;

const char kPrefix[] = "target-tracker-replay: ";

// The one line of a failed run, without the program's name.
std::string failureLine(const ToolResult& result) {
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = linesOf(result.err);
  EXPECT_EQ(lines.size(), 1u) << result.err;
  if (lines.empty() || lines[0].rfind(kPrefix, 0) != 0) return "";
  return lines[0].substr(sizeof kPrefix - 1);
}

ToolResult replay(const std::vector<std::string>& args) {
  ToolRun run;
  run.args = args;
  return runTool(REPLAY_TOOL, run);
}

// A GStreamer pipeline, or any name that is no file, is refused before a backend sees it.
TEST(ReplaySources, ANameThatIsNoFileIsNeverRunAsAPipeline) {
  ScratchDir dir;
  const std::string written = dir / "written.jpg";
  // Opened by OpenCV's GStreamer backend, this creates the file, although it then fails.
  const std::string pipeline =
      "videotestsrc num-buffers=3 ! tee name=t ! queue ! jpegenc ! "
      "filesink location=" +
      written + " t. ! queue ! videoconvert ! appsink";
  EXPECT_EQ(failureLine(replay({pipeline, "--csv", "-"})),
            "cannot open video '" + pipeline + "': no such file");
  EXPECT_FALSE(std::filesystem::exists(written));
  EXPECT_TRUE(dir.names().empty());
}

TEST(ReplaySources, EachUnreadableSourceIsNamedWithItsCause) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "folder");
  writeFile(dir / "notes.avi", "these are notes, not a video\n");
  const struct {
    std::string video, line;
  } cases[] = {
      {dir / "missing.avi", "cannot open video '" + dir / "missing.avi" + "': no such file"},
      {dir / "folder", "cannot open video '" + dir / "folder" + "': it is a folder"},
      {dir / "notes.avi",
       "cannot open video '" + dir / "notes.avi" + "': not a video that FFmpeg can read"},
      {"concat:" + dir / "notes.avi",
       "cannot open video 'concat:" + dir / "notes.avi" + "': no such file"},
      {"gopher://127.0.0.1/x.avi",
       "cannot open video 'gopher://127.0.0.1/x.avi': 'gopher' is not a network protocol that "
       "the tool reads (http, https, rtsp, rtsps, rtmp, rtmps, rtmpt, rtmpts, rtp, srt, tcp, "
       "tls, udp, mmsh, mmst, ftp)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureLine(replay({c.video, "--csv", "-"})), c.line);
}

// Root reads any file, so as root the run goes to "nobody", who may enter the scratch folder
// only. What nobody must execute or read is copied there: the tree may lie where nobody cannot
// reach it (a clone under /root, mode 0700), and so may a sanitizer build's suppressions file.
void runAsNobodyFrom(const ScratchDir& dir, ToolRun& run, std::string& tool) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return;
  run.user = nobody->pw_uid;
  const std::string copy = dir / "target-tracker-replay";
  std::filesystem::copy_file(tool, copy);
  chmod(copy.c_str(), 0755);
  tool = copy;
  if (const char* lsan = getenv("LSAN_OPTIONS")) {
    std::string options = lsan;
    const std::string key = "suppressions=";
    const size_t at = options.find(key);
    if (at != std::string::npos) {
      const size_t end = std::min(options.find(':', at), options.size());
      const std::string supp = dir / "lsan.supp";
      std::filesystem::copy_file(options.substr(at + key.size(), end - at - key.size()), supp);
      chmod(supp.c_str(), 0644);
      options.replace(at + key.size(), end - at - key.size(), supp);
      run.env["LSAN_OPTIONS"] = options;
    }
  }
}

TEST(ReplaySources, AFileThatCannotBeReadSaysPermissionDenied) {
  ScratchDir dir;
  const std::string clip = dir / "clip.avi";
  ASSERT_TRUE(makeClip(TARGET_TRACKER_SAMPLE_VIDEO, clip, 3, 10));
  ToolRun run;
  run.args = {clip, "--csv", "-"};
  std::string tool = REPLAY_TOOL;
  if (geteuid() == 0) {
    runAsNobodyFrom(dir, run, tool);
    if (!run.user) GTEST_SKIP() << "no unprivileged user 'nobody' to run the tool as";
    chmod(dir.path().c_str(), 0711);
    chmod(clip.c_str(), 0600);
  } else {
    chmod(clip.c_str(), 0);
  }
  const ToolResult result = runTool(tool, run);
  EXPECT_NE(result.exitCode, 126) << "could not become nobody";
  EXPECT_EQ(failureLine(result), "cannot open video '" + clip + "': Permission denied")
      << result.err;
}

// FFmpeg's own lines ("[tcp @ 0x...] Connection ... refused") stay away unless --verbose.
TEST(ReplaySources, ARefusedConnectionSaysSoInOneLineUnlessVerbose) {
  const int port = freeLocalPort();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/video.avi";
  EXPECT_EQ(failureLine(replay({url, "--csv", "-"})),
            "cannot open video '" + url + "': Connection refused");

  const ToolResult verbose = replay({url, "--csv", "-", "--verbose"});
  EXPECT_EQ(verbose.exitCode, 1);
  const std::vector<std::string> lines = linesOf(verbose.err);
  ASSERT_GE(lines.size(), 2u) << verbose.err;
  EXPECT_NE(lines[0].find("[tcp @ "), std::string::npos) << verbose.err;
  EXPECT_EQ(lines.back(), kPrefix + ("cannot open video '" + url + "': Connection refused"));
}

TEST(ReplaySources, AMissingPageOfAWebServerSaysWhatTheServerAnswered) {
  ScratchDir dir;
  writeFile(dir / "notes.txt", "not a video\n");
  ToolRun serverRun;
  serverRun.args = {"-u",     "-m",        "http.server", "0",
                    "--bind", "127.0.0.1", "--directory", dir.path()};
  ToolProcess server("/usr/bin/python3", serverRun);
  ASSERT_TRUE(server.started());
  // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
  const std::string banner = server.readLines(1, 20);
  const size_t at = banner.find(" port ");
  ASSERT_NE(at, std::string::npos) << banner;
  const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(banner.substr(at + 6)));

  EXPECT_EQ(failureLine(replay({base + "/missing.avi", "--csv", "-"})),
            "cannot open video '" + base + "/missing.avi': the server answered 404 File not found");
  EXPECT_EQ(failureLine(replay({base + "/notes.txt", "--csv", "-"})),
            "cannot open video '" + base +
                "/notes.txt': the server sent no video that FFmpeg "
                "can read");
}

}  // namespace

namespace {

TEST(ReplaySources, ACameraThatIsNotThereIsNamedInOneLine) {
  int camera = 0;
  while (std::filesystem::exists("/dev/video" + std::to_string(camera))) ++camera;
  const std::string n = std::to_string(camera);
  ScratchDir dir;
  EXPECT_EQ(failureLine(replay({"--camera", n, "--csv", dir / "rows.csv"})),
            "cannot open camera " + n + " (/dev/video" + n + "): no such device");
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace

// The password of a URL never shows, and a failed open is told as FFmpeg met it: the server
// here challenges a request without credentials and has no such page for one with them.
namespace {

const char kSecret[] = "s3cr3tPW";

TEST(ReplaySources, CredentialsAreHiddenAndTheFailureIsTheOneFfmpegMet) {
  const std::string basic = "Authorization: Basic YWxpY2U6czNjcjN0UFc=";  // alice:s3cr3tPW
  const struct {
    const char* what;
    bool challenge;  // a 401 with WWW-Authenticate, which FFmpeg answers with the credentials
    std::string answer;
  } cases[] = {
      {"a server that challenges", true, "the server answered 404 Not Found"},
      {"a server that refuses without a challenge", false, "the server answered 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalHttpServer server([&](const std::string& request) {
      LocalHttpServer::Reply reply;
      if (request.find("\r\nAuthorization:") != std::string::npos) {
        reply.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0";
      } else {
        reply.head = std::string("HTTP/1.1 401 Unauthorized\r\n") +
                     (c.challenge ? "WWW-Authenticate: Basic realm=\"cam\"\r\n" : "") +
                     "Content-Length: 0";
      }
      return reply;
    });
    ASSERT_GT(server.port(), 0);
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const std::string url = "http://alice:" + std::string(kSecret) + "@" + hostPort + "/cam.avi";
    EXPECT_EQ(failureLine(replay({url, "--csv", "-"})),
              "cannot open video 'http://alice:***@" + hostPort + "/cam.avi': " + c.answer);
    const ToolResult verbose = replay({url, "--csv", "-", "--verbose"});
    EXPECT_EQ(verbose.exitCode, 1);
    EXPECT_EQ(verbose.err.find(kSecret), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("http://alice:***@"), std::string::npos) << verbose.err;

    // Every request is one that FFmpeg sends: the Host with its port, and credentials only
    // after a challenge, then as FFmpeg gives them.
    const std::vector<std::string> requests = server.requests();
    ASSERT_FALSE(requests.empty());
    for (const std::string& request : requests) {
      EXPECT_NE(request.find("\r\nHost: " + hostPort + "\r\n"), std::string::npos) << request;
      const bool withCredentials = request.find("\r\nAuthorization:") != std::string::npos;
      EXPECT_TRUE(!withCredentials || (c.challenge && request.find(basic) != std::string::npos))
          << request;
    }
  }
}

TEST(ReplaySources, ASourceThatSendsNothingIsGivenUpAfterTheTimeout) {
  LocalHttpServer server([](const std::string&) {
    LocalHttpServer::Reply silence;
    silence.holdOpen = true;
    return silence;
  });
  ASSERT_GT(server.port(), 0);
  const std::string url = "http://bob:" + std::string(kSecret) +
                          "@127.0.0.1:" + std::to_string(server.port()) + "/cam.avi";
  EXPECT_EQ(failureLine(replay({url, "--csv", "-", "--timeout", "1"})),
            "cannot open video 'http://bob:***@127.0.0.1:" + std::to_string(server.port()) +
                "/cam.avi': nothing came within 1 s (--timeout)");
}

}  // namespace
