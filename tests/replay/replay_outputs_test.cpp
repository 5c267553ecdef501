// How the replay tool's outputs come into being: complete under their own name or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "tools/csv_output.h"
#include "tools/pending_file.h"
#include "tracker/target_tracker.h"

namespace {

using Names = std::vector<std::string>;

mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PendingFile, TakesItsNameOnlyOnCommit) {
  ScratchDir dir;
  std::string error;
  PendingFile file;
  ASSERT_TRUE(file.create(dir / "out.avi", ".avi", &error)) << error;

  const std::string temp = file.tempPath();
  EXPECT_EQ(temp.rfind(dir / ".target-tracker-replay-", 0), 0u) << temp;
  EXPECT_EQ(temp.size(), (dir / ".target-tracker-replay-XXXXXX.partial.avi").size()) << temp;
  EXPECT_EQ(temp.substr(temp.size() - 12), ".partial.avi") << "the writer goes by the extension";
  EXPECT_EQ(dir.names(), Names{temp.substr(dir.path().size() + 1)});

  writeFile(temp, "complete");
  ASSERT_TRUE(file.commit(&error)) << error;
  EXPECT_EQ(dir.names(), Names{"out.avi"});
  EXPECT_EQ(readFile(dir / "out.avi"), "complete");
}

TEST(PendingFile, UncommittedLeavesNothingAndSparesTheOldFile) {
  ScratchDir dir;
  writeFile(dir / "old.csv", "earlier run");
  for (const char* name : {"fresh.csv", "old.csv"}) {
    std::string error;
    PendingFile file;
    ASSERT_TRUE(file.create(dir / name, "", &error)) << error;
    writeFile(file.tempPath(), "half of it");
  }
  EXPECT_EQ(dir.names(), Names{"old.csv"});
  EXPECT_EQ(readFile(dir / "old.csv"), "earlier run");
}

TEST(PendingFile, NewFileFollowsTheUmaskAndAReplacedFileKeepsItsMode) {
  ScratchDir dir;
  writeFile(dir / "kept.csv", "old");
  chmod((dir / "kept.csv").c_str(), 0640);
  const mode_t saved = umask(0);
  const struct {
    const char* name;
    mode_t umaskValue, expected;
  } cases[] = {{"new022.csv", 022, 0644}, {"new077.csv", 077, 0600}, {"kept.csv", 0, 0640}};
  for (const auto& c : cases) {
    umask(c.umaskValue);
    std::string error;
    PendingFile file;
    ASSERT_TRUE(file.create(dir / c.name, "", &error)) << error;
    ASSERT_TRUE(file.commit(&error)) << error;
    EXPECT_EQ(modeOf(dir / c.name), c.expected) << c.name;
  }
  umask(saved);
}

TEST(PendingFile, ASymbolicLinkKeepsPointingAtTheFileThatIsReplaced) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "real");
  writeFile(dir / "real/data.csv", "old");
  std::filesystem::create_symlink("real/data.csv", dir / "link.csv");
  std::string error;
  PendingFile file;
  ASSERT_TRUE(file.create(dir / "link.csv", "", &error)) << error;
  writeFile(file.tempPath(), "new");
  ASSERT_TRUE(file.commit(&error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.csv"));
  EXPECT_EQ(readFile(dir / "real/data.csv"), "new");
  EXPECT_EQ(dir.names(), (Names{"link.csv", "real"}));
}

// Names up to the file system's limit work, although the temporary name is made in the same
// folder; a longer one fails before any work, as the rename at the end would.
TEST(PendingFile, TakesNamesUpToTheLimitOfTheFileSystemAndRefusesLongerOnesAtOnce) {
  ScratchDir dir;
  const long nameMax = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 0);
  for (long length : {240L, 250L, nameMax}) {
    const std::string name = std::string(length - 4, 'n') + ".avi";
    std::string error;
    PendingFile file;
    ASSERT_TRUE(file.create(dir / name, ".avi", &error)) << length << ": " << error;
    writeFile(file.tempPath(), "whole");
    ASSERT_TRUE(file.commit(&error)) << length << ": " << error;
    EXPECT_EQ(readFile(dir / name), "whole");
    std::filesystem::remove(dir / name);
  }
  const std::string tooLong = dir / std::string(nameMax + 1, 'n');
  std::string error;
  {
    PendingFile file;
    EXPECT_FALSE(file.create(tooLong, "", &error));
  }
  EXPECT_EQ(error, "cannot write '" + tooLong + "': File name too long");
  EXPECT_TRUE(dir.names().empty());
}

// One rule for every symbolic link: the file it leads to is written, the link stays.
TEST(PendingFile, ADanglingSymbolicLinkIsWrittenThroughLikeAnExistingOne) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_symlink("real/new.csv", dir / "dangling.csv");
  std::filesystem::create_symlink("dangling.csv", dir / "chain.csv");  // a link to the link
  std::filesystem::create_symlink(dir / "loop.csv", dir / "loop.csv");
  std::string error;
  {
    PendingFile file;
    ASSERT_TRUE(file.create(dir / "chain.csv", "", &error)) << error;
    EXPECT_EQ(file.tempPath().rfind(dir / "real/", 0), 0u) << "made where the file will be";
    writeFile(file.tempPath(), "new");
    ASSERT_TRUE(file.commit(&error)) << error;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.csv"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "chain.csv"));
  EXPECT_EQ(readFile(dir / "real/new.csv"), "new");
  EXPECT_EQ(dir.names(), (Names{"chain.csv", "dangling.csv", "loop.csv", "real"}));
  {
    PendingFile file;
    EXPECT_FALSE(file.create(dir / "loop.csv", "", &error));
  }
  EXPECT_EQ(error.rfind("cannot write '" + dir / "loop.csv" + "': ", 0), 0u) << error;
}

// As /dev/stdout is a link to the pipe or terminal of standard output.
TEST(PendingFile, ALinkToAFifoIsWrittenInPlace) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "rows.fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "rows.fifo", dir / "stdout");
  std::string error;
  PendingFile file;
  ASSERT_TRUE(file.create(dir / "stdout", "", &error)) << error;
  EXPECT_TRUE(file.inPlace());
  EXPECT_EQ(file.tempPath(), dir / "stdout");
  EXPECT_EQ(dir.names(), (Names{"rows.fifo", "stdout"}));
}

TEST(PendingFile, RefusesTargetsThatCannotBeWrittenWithALineNamingThem) {
  ScratchDir dir;
  writeFile(dir / "plain", "x");
  std::filesystem::create_directory(dir / "folder");
  for (const std::string& target :
       {dir / "no/such/folder/out.csv", dir / "plain/out.csv", dir / "folder", dir / "folder/"}) {
    std::string error;
    {
      PendingFile file;
      EXPECT_FALSE(file.create(target, ".avi", &error)) << target;
    }
    EXPECT_EQ(error.rfind("cannot write '" + target + "': ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(dir.names(), (Names{"folder", "plain"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
  }
}

TEST(CsvOutput, WritesHeaderAndRowsAndNamesTheFileOnlyWhenCommitted) {
  ScratchDir dir;
  std::string error;
  CsvOutput csv;
  ASSERT_TRUE(csv.open(dir / "rows.csv", &error)) << error;
  TargetTracker tracker;
  ASSERT_TRUE(csv.writeRow(0, tracker, 0, &error)) << error;
  tracker.status = TargetTracker::STATUS_DETECTED;
  tracker.targetRect = cv::Rect(1, 2, 3, 4);
  ASSERT_TRUE(csv.writeRow(1, tracker, 40.25, &error)) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "rows.csv"));
  ASSERT_TRUE(csv.finish(&error)) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "rows.csv"));
  ASSERT_TRUE(csv.commit(&error)) << error;
  EXPECT_EQ(
      readFile(dir / "rows.csv"),
      "frame,status,x,y,width,height,match_level,time_ms\n0,0,0,0,0,0,0,0\n1,1,1,2,3,4,0,40.25\n");
  EXPECT_EQ(dir.names(), Names{"rows.csv"});
}

// A device or a FIFO is written in place: renaming over it would turn it into a plain file.
TEST(CsvOutput, WritesIntoAFifoWithoutReplacingIt) {
  ScratchDir dir;
  const std::string fifo = dir / "rows.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and write ends at once, so that opening never blocks and the rows wait in the pipe.
  const int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    std::string error;
    CsvOutput csv;
    ASSERT_TRUE(csv.open(fifo, &error)) << error;
    ASSERT_TRUE(csv.writeRow(0, TargetTracker(), 0, &error)) << error;
    ASSERT_TRUE(csv.finish(&error)) << error;
    ASSERT_TRUE(csv.commit(&error)) << error;
  }
  char buffer[256];
  const ssize_t n = read(reader, buffer, sizeof buffer);
  close(reader);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, n),
            "frame,status,x,y,width,height,match_level,time_ms\n0,0,0,0,0,0,0,0\n");
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(dir.names(), Names{"rows.fifo"});
}

}  // namespace
