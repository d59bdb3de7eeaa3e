#include "base/process/line_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/process/child_process.h"
#include "base/process/subprocess.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// What a read gave, as text: the line, "<too long N>" or "<end>".
template <typename Read>
Task<std::string> outcomeOf(Read read) {
  try {
    Task<std::optional<std::string>> next = read();
    std::optional<std::string> line = co_await std::move(next);
    co_return line ? *line : std::string("<end>");
  } catch (const ProcessLineTooLongError& error) {
    co_return "<too long " + std::to_string(error.length()) + ">";
  }
}

std::vector<std::string> outcomes(ChildProcess& child, int count, bool errors = false) {
  std::vector<std::string> seen;
  for (int i = 0; i < count; ++i) {
    seen.push_back(runTask(outcomeOf([&] { return errors ? child.readErrorLine() : child.readLine(); })));
  }
  return seen;
}

// A reader over a real child's standard output, for its own accounting.
struct ReaderOverChild {
  explicit ReaderOverChild(std::string script)
      : process(detail::spawnSubprocess(ProcessSpec{"/bin/sh", "-c", std::move(script)}, false)),
        reader(std::make_shared<detail::LineReader>(g_subprocess_get_stdout_pipe(process.get()))) {}
  ~ReaderOverChild() { g_subprocess_force_exit(process.get()); }

  std::string next() { return runTask(outcomeOf([&] { return detail::LineReader::next(reader); })); }

  detail::GObjectPtr<GSubprocess> process;
  std::shared_ptr<detail::LineReader> reader;
};

TEST(LineReader, EndlessLineIsSkippedWithinItsLimitAndTheNextLineArrives) {
  constexpr std::size_t kLimit = 1 << 20;
  ReaderOverChild child("head -c 100000000 /dev/zero; printf '\\nnext\\n'");
  child.reader->setLineLimit(kLimit);
  EXPECT_EQ(child.next(), "<too long 100000000>");
  EXPECT_EQ(child.next(), "next");
  EXPECT_EQ(child.next(), "<end>");
  // The 100 MB line never took more than the limit and a read's bytes.
  EXPECT_LE(child.reader->peakHeldBytes(), 2 * kLimit + 2 * detail::LineReader::kChunkBytes);
}

TEST(LineReader, UnboundedReaderHoldsTheWholeLine) {
  ReaderOverChild child("head -c 3000000 /dev/zero; echo");
  EXPECT_EQ(child.next().size(), 3000000u);
  EXPECT_GE(child.reader->peakHeldBytes(), 3000000u);
}

TEST(LineReader, StopEndsLaterReadsEvenOfLinesAlreadyRead) {
  ReaderOverChild child("printf 'a\\nb\\n'; exec sleep 30");
  EXPECT_EQ(child.next(), "a");
  child.reader->stop();
  EXPECT_THROW(child.next(), ProcessIoError);
  EXPECT_THROW(child.next(), ProcessIoError);
}

TEST(ChildProcessLineLimit, LinesAtTheLimitPassAndLongerOnesAreReportedAlone) {
  ChildProcess child = ChildProcess::start(
      {"/bin/sh", "-c", "printf 'abcd\\nabcde\\nab\\r\\nabcd\\rabcdefgh\\r\\nok\\n\\nabcdef'"});
  child.setLineLimit(4);
  EXPECT_EQ(outcomes(child, 9), (std::vector<std::string>{"abcd", "<too long 5>", "ab", "abcd",
                                                          "<too long 8>", "ok", "", "<too long 6>",
                                                          "<end>"}));
}

TEST(ChildProcessLineLimit, CrLfSplitAcrossReadsEndsOneLine) {
  // The child writes the "\n" only after we answer, so "\r" ends one read.
  for (std::optional<std::size_t> limit : {std::optional<std::size_t>(), std::optional<std::size_t>(1)}) {
    ChildProcess child =
        ChildProcess::start({"/bin/sh", "-c", "printf 'a\\r'; read x; printf '\\nb\\n'"});
    if (limit) child.setLineLimit(*limit);
    EXPECT_EQ(runTask(child.readLine()), "a");
    runTask(child.writeLine("go"));
    EXPECT_EQ(outcomes(child, 2), (std::vector<std::string>{"b", "<end>"}));
  }
}

TEST(ChildProcessLineLimit, ErrorStreamHasItsOwnLimit) {
  ChildProcess child = ChildProcess::start(
      {"/bin/sh", "-c", "head -c 200000 /dev/zero >&2; echo >&2; echo err >&2; echo out"});
  child.setErrorLineLimit(65536);
  EXPECT_EQ(outcomes(child, 3, true), (std::vector<std::string>{"<too long 200000>", "err", "<end>"}));
  EXPECT_EQ(runTask(child.readLine()), "out");
}

TEST(ChildProcessLineLimit, AbandonedReadLosesNeitherTheOverlongReportNorTheNextLine) {
  ChildProcess child = ChildProcess::start({"/bin/cat"});
  child.setLineLimit(4);
  EXPECT_THROW(runTask(withTimeout(child.readLine(), 50ms)), TimeoutError);
  runTask(child.write("toolong\nok\n"));
  EXPECT_EQ(outcomes(child, 2), (std::vector<std::string>{"<too long 7>", "ok"}));
}

}  // namespace
}  // namespace qv
