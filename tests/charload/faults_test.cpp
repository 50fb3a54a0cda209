// charload's run against the test build of the platform layer: a fault planted at any chosen
// step, a short write, Ctrl-Break between two writes. The printer is a regular file in the
// build tree that each test leaves empty before the run.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "charload/charload.h"
#include "dos/dos.h"
#include "dos/dos_test.h"
#include "tests/charload/stream.h"

namespace {

const char* const kDevice = CHARLOAD_FAULTS_PATH;

std::vector<uint8_t> Received() {
  std::ifstream in(kDevice, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Leaves the printer an empty regular file and the layer without counts or planned faults.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(kDevice, std::ios::binary | std::ios::trunc);
    DosTestReset();
  }
  // Closes the device that a failed run leaves open, so that runs do not pile up handles.
  static void CloseLeftOpen(const CharloadFailure& failure) {
    if (failure.handle != kNoHandle) {
      EXPECT_EQ(DosClose(failure.handle), kDosOk);
    }
  }
};

TEST_F(Run, CompleteRunMakesExactlyTheSequenceOfWrites) {
  CharloadFailure failure;
  ASSERT_EQ(RunCharload(&failure), kDosOk);
  EXPECT_EQ(failure.error, kDosOk);
  EXPECT_EQ(failure.handle, kNoHandle);
  EXPECT_EQ(DosTestCalls(kCallCreate), 1u);
  EXPECT_EQ(DosTestCalls(kCallWrite), 238u);
  EXPECT_EQ(DosTestCalls(kCallClose), 1u);
  EXPECT_EQ(CheckFullStream(Received()), "");
}

// Every write in turn fails: the run stops there with that write's location, the bytes of the
// writes before it are exactly what the printer holds, and nothing else is called.
TEST_F(Run, FaultAtEveryWriteStopsThere) {
  const std::vector<ExpectedGroup>& groups = ExpectedGroups();
  ASSERT_EQ(groups.size(), 238u);
  const uint16_t kCodes[] = {kDosDeviceWriteFault, kDosOutOfPaper, kDosDeviceNotReady,
                             kDosDeviceFailure};
  for (uint32_t nth = 1; nth <= groups.size(); nth++) {
    const ExpectedGroup& group = groups[nth - 1];
    SCOPED_TRACE("write " + std::to_string(nth) + ": " + group.name);
    std::ofstream(kDevice, std::ios::binary | std::ios::trunc);
    DosTestReset();
    const uint16_t code = kCodes[nth % 4];
    DosTestFailCall(kCallWrite, nth, code);
    CharloadFailure failure;
    ASSERT_EQ(RunCharload(&failure), code);
    EXPECT_EQ(failure.error, code);
    EXPECT_EQ(failure.segment, group.segment);
    EXPECT_EQ(failure.offset, group.offset);
    EXPECT_EQ(DosTestCalls(kCallWrite), nth);
    EXPECT_EQ(DosTestCalls(kCallClose), 0u);
    EXPECT_EQ(CheckPrefix(Received(), group.start), "");
    CloseLeftOpen(failure);
  }
}

TEST_F(Run, FailedOpenOrCloseIsReportedAtItsStep) {
  CharloadFailure failure;
  DosTestFailCall(kCallCreate, 1, kDosAccessDenied);
  ASSERT_EQ(RunCharload(&failure), kDosAccessDenied);
  EXPECT_EQ(failure.offset, kLocOpen);
  EXPECT_EQ(failure.handle, kNoHandle);
  EXPECT_EQ(DosTestCalls(kCallWrite), 0u);

  DosTestReset();
  DosTestFailCall(kCallClose, 1, kDosInvalidHandle);
  ASSERT_EQ(RunCharload(&failure), kDosInvalidHandle);
  EXPECT_EQ(failure.segment, 0);
  EXPECT_EQ(failure.offset, kLocClose);
  EXPECT_EQ(CheckFullStream(Received()), "");
}

TEST_F(Run, ShortWriteIsNoError) {
  // The printer takes one byte of the three of ESC "x" 0; the run goes on regardless.
  DosTestShortWrite(2, 1);
  CharloadFailure failure;
  ASSERT_EQ(RunCharload(&failure), kDosOk);
  EXPECT_EQ(DosTestCalls(kCallWrite), 238u);
  std::vector<uint8_t> expected = ExpectedStream();
  expected.erase(expected.begin() + 3, expected.begin() + 5);
  EXPECT_EQ(Received(), expected);
}

TEST_F(Run, CtrlBreakEndsAtOnceWithoutMessage) {
  // Break seen by the 74th write (column 4 of code 133): exit code 255, nothing on stdout.
  EXPECT_EXIT(
      {
        DosTestBreakAt(kCallWrite, 74);
        (void)CharloadMain();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(255), "");
  // The death test ran in a child; the printer file shows how far it got.
  EXPECT_EQ(CheckPrefix(Received(), ExpectedGroups()[73].start), "");
}

// Captures what is written to file descriptor 1 while it lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(1);
    file_ = std::tmpfile();
    dup2(fileno(file_), 1);
  }
  std::string Take() {
    dup2(saved_, 1);
    close(saved_);
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    std::fclose(file_);
    return text;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST_F(Run, ErrorLineAndExitCodeOfEachStep) {
  struct Case {
    DosCall call;       // service that fails
    uint32_t nth;       // which call of it
    uint16_t code;      // the error it returns
    const char* line;   // the whole line on standard output
    uint32_t writes;    // DosWrite calls up to the failed step, the line's own excluded
    uint8_t exitCode;   // the program's exit code
  };
  const Case kCases[] = {
      {kCallCreate, 1, kDosAccessDenied, "Runtime error 005 at 0000:003C.\r\n", 0, 5},
      {kCallWrite, 1, kDosOutOfPaper, "Runtime error 159 at 0000:0040.\r\n", 1, 159},
      {kCallWrite, 2, kDosDeviceNotReady, "Runtime error 152 at 0000:0078.\r\n", 2, 152},
      {kCallWrite, 3, kDosDeviceFailure, "Runtime error 162 at 0000:003A.\r\n", 3, 162},
      {kCallWrite, 69, kDosDeviceWriteFault, "Runtime error 160 at 0085:0026.\r\n", 69, 160},
      {kCallWrite, 70, kDosDeviceWriteFault, "Runtime error 160 at 0085:0000.\r\n", 70, 160},
      {kCallWrite, 74, kDosDeviceWriteFault, "Runtime error 160 at 0085:0004.\r\n", 74, 160},
      {kCallWrite, 237, kDosDeviceWriteFault, "Runtime error 160 at 0091:000B.\r\n", 237, 160},
      {kCallWrite, 238, kDosDeviceWriteFault, "Runtime error 160 at 0000:0025.\r\n", 238, 160},
      {kCallClose, 1, kDosInvalidHandle, "Runtime error 006 at 0000:003E.\r\n", 238, 6},
      // A number beyond the exit code's byte must not end the program as a success.
      {kCallWrite, 1, 256, "Runtime error 256 at 0000:0040.\r\n", 1, 255},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    DosTestReset();
    DosTestFailCall(c.call, c.nth, c.code);
    StdoutCapture capture;
    uint8_t exitCode = CharloadMain();
    std::string out = capture.Take();
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_EQ(out, c.line);
    // The line goes out in one write of its own, after the failed step.
    EXPECT_EQ(DosTestCalls(kCallWrite), c.writes + 1);
  }
}

TEST(ErrorLine, NumbersAndLocationsKeepTheirWidth) {
  struct Case {
    CharloadFailure failure;  // what failed, and where
    const char* line;         // the line it gives
  };
  const Case kCases[] = {
      {{5, 0x0000, 0x003C, kNoHandle}, "Runtime error 005 at 0000:003C.\r\n"},
      {{42, 0x0091, 0x000B, kNoHandle}, "Runtime error 042 at 0091:000B.\r\n"},
      {{255, 0xABCD, 0xEF01, kNoHandle}, "Runtime error 255 at ABCD:EF01.\r\n"},
  };
  for (const Case& c : kCases) {
    uint8_t out[kRuntimeErrorLineMax];
    uint16_t length = FormatRuntimeError(c.failure, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The program name alone: the run sees no arguments, whatever flags the test runner takes.
  DosStart(1, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
