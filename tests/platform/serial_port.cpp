// Serial ports on pseudo-terminals: names and the device map, the line
// settings, and reads and writes with their time-outs.
#include "serial_pty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "serial/serialport.h"

#include <vplat/settings.h>

using sertest::Call;
using sertest::OpenPort;
using sertest::Pty;
using sertest::ReadAll;

namespace {

// The fixture maps this number to its pseudo-terminal and opens it under kName, so the two
// constants must stay in step.
constexpr DWORD kPort = 11;
constexpr const char16_t* kName = u"COM11:";

// Gives a test a new pseudo-terminal with its slave side already open as port_. A test that closes
// port_ itself must set it to INVALID_HANDLE_VALUE or open it again, because TearDown closes
// whatever handle it finds there.
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The map entry has to exist before the open, which finds the device through it.
    PlatSetComPort(kPort, pty_.Slave().c_str());
    port_ = OpenPort(kName);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    // Without this the name would still lead to a pseudo-terminal that goes away with the fixture.
    PlatSetComPort(kPort, nullptr);
  }
  // Tests change single fields of this copy and hand it back to SetCommState, so the remaining
  // fields keep the values the port already has. If the read fails, the test is marked failed and
  // the caller gets a zeroed DCB.
  DCB State() {
    DCB dcb{};
    EXPECT_TRUE(GetCommState(port_, &dcb));
    return dcb;
  }

  Pty pty_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

TEST_F(PortTest, LibrarySetUpGivesARawLineAndReadsBack) {
  ASSERT_TRUE(ConfigurePort(port_, 19200));

  DWORD mask = 0;
  ASSERT_TRUE(GetCommMask(port_, &mask));
  EXPECT_EQ(mask, EV_RXCHAR);
  COMMTIMEOUTS t{};
  ASSERT_TRUE(GetCommTimeouts(port_, &t));
  // An interval of MAXDWORD with a zero total constant asks for reads that return at once with
  // whatever is queued. ReadAll depends on this, since it would otherwise wait for its 512-byte
  // buffer to fill.
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 500u);

  const DCB dcb = State();
  // State passes a DCB whose DCBlength is 0, so the 28 is filled in by GetCommState.
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fParity, 1u);
  EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
  EXPECT_EQ(dcb.fOutX, 0u);
  EXPECT_EQ(dcb.fInX, 0u);
  EXPECT_EQ(dcb.fDtrControl, unsigned(DTR_CONTROL_DISABLE));
  EXPECT_EQ(dcb.XonLim, 100);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);

  // fParity without a parity bit must not turn on input parity checking.
  const termios tio = pty_.Termios();
  EXPECT_EQ(cfgetospeed(&tio), B19200);
  EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // CLOCAL makes the line ignore the modem control signals, and CREAD turns the receiver on.
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_iflag & (INPCK | IXON | IXOFF | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

// Checks both directions of the rate mapping. The DCB read back shows that the two conversions
// agree with each other, and the speed code seen from the master shows that the kernel got the
// intended rate; a mistake made alike in both conversions would pass the first check but not the
// second.
TEST_F(PortTest, StandardRatesAreSetAndReadBack) {
  const struct {
    DWORD rate;
    speed_t code;
  } rates[] = {{50, B50},         {300, B300},         {9600, B9600},   {19200, B19200},
               {38400, B38400},   {115200, B115200},   {230400, B230400}, {921600, B921600},
               {4000000, B4000000}};
  for (const auto& r : rates) {
    DCB dcb = State();
    dcb.BaudRate = r.rate;
    ASSERT_TRUE(SetCommState(port_, &dcb)) << r.rate;
    EXPECT_EQ(State().BaudRate, r.rate);
    const termios tio = pty_.Termios();
    EXPECT_EQ(cfgetospeed(&tio), r.code) << r.rate;
  }
}

TEST_F(PortTest, SettingsTheLineCannotTakeAreRefusedAndChangeNothing) {
  ASSERT_TRUE(ConfigurePort(port_, 9600));
  // The reference for the loop below: after a refusal the control and input flags must still equal
  // these, and the rate must still be 9600.
  const termios before = pty_.Termios();
  struct Bad {
    const char* what;
    DWORD rate;
    BYTE size, parity, stop;
  };
  // A case spoils one field and leaves the others valid, so a refusal can be put down to that
  // field. 19201 is one off a standard rate and shows that rates are not rounded to the nearest
  // one; 4000001 is one above the highest rate tested as accepted.
  const Bad cases[] = {
      {"rate 0", 0, 8, NOPARITY, ONESTOPBIT},
      {"rate 12345", 12345, 8, NOPARITY, ONESTOPBIT},
      {"rate 19201", 19201, 8, NOPARITY, ONESTOPBIT},
      {"rate above 4000000", 4000001, 8, NOPARITY, ONESTOPBIT},
      {"4 data bits", 9600, 4, NOPARITY, ONESTOPBIT},
      {"9 data bits", 9600, 9, NOPARITY, ONESTOPBIT},
      {"mark parity", 9600, 8, 3, ONESTOPBIT},
      {"1.5 stop bits", 9600, 8, NOPARITY, ONE5STOPBITS},
  };
  for (const Bad& c : cases) {
    DCB dcb = State();
    dcb.BaudRate = c.rate;
    dcb.ByteSize = c.size;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop;
    // Applied, this would turn on IXON in c_iflag, which the comparison with the earlier flags
    // would catch.
    dcb.fOutX = 1;  // would show if anything had been applied
    SetLastError(0);
    EXPECT_FALSE(SetCommState(port_, &dcb)) << c.what;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << c.what;
    const termios now = pty_.Termios();
    EXPECT_EQ(now.c_cflag, before.c_cflag) << c.what;
    EXPECT_EQ(now.c_iflag, before.c_iflag) << c.what;
    EXPECT_EQ(State().BaudRate, 9600u) << c.what;
  }
  EXPECT_FALSE(SetCommState(port_, nullptr));
  EXPECT_FALSE(GetCommState(port_, nullptr));
}

// A pseudo-terminal forces 8 data bits and no parity bit whatever is asked
// (the kernel's rule), so only the other bits can be seen on it; the state
// read back is what the line really has.
TEST_F(PortTest, FramingAndFlowControlFieldsMapOntoTermios) {
  // The last four fields are masks: bits that must be on and bits that must be off after the call,
  // first in c_cflag and then in c_iflag.
  struct Case {
    BYTE size, parity, stop;
    bool fParity, cts, outX, inX;
    tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
  };
  // INPCK needs both fParity and a parity bit: row 1 has both and expects it on, row 2 has odd
  // parity without fParity, and row 3 has fParity without parity, so both expect it off. Row 4
  // follows the row that turns on all flow control, and so shows that the old CRTSCTS, IXON and
  // IXOFF bits are cleared and not merely left alone.
  const Case cases[] = {
      {7, EVENPARITY, TWOSTOPBITS, true, false, false, false, CSTOPB, PARODD | CRTSCTS, INPCK,
       IXON | IXOFF},
      {8, ODDPARITY, ONESTOPBIT, false, false, false, false, PARODD, CSTOPB, 0, INPCK},
      {5, NOPARITY, ONESTOPBIT, true, true, true, true, CRTSCTS, PARODD | CSTOPB, IXON | IXOFF,
       INPCK},
      {8, NOPARITY, ONESTOPBIT, true, false, false, false, 0, CRTSCTS, 0,
       INPCK | IXON | IXOFF},
  };
  int row = 0;
  for (const Case& c : cases) {
    ++row;
    DCB dcb = State();
    dcb.BaudRate = 19200;
    dcb.ByteSize = c.size;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop;
    dcb.fParity = c.fParity;
    dcb.fOutxCtsFlow = c.cts;
    dcb.fOutX = c.outX;
    dcb.fInX = c.inX;
    ASSERT_TRUE(SetCommState(port_, &dcb)) << row;
    const termios tio = pty_.Termios();
    EXPECT_EQ(tio.c_cflag & c.cflagSet, c.cflagSet) << row;
    EXPECT_EQ(tio.c_cflag & c.cflagClear, 0u) << row;
    EXPECT_EQ(tio.c_iflag & c.iflagSet, c.iflagSet) << row;
    EXPECT_EQ(tio.c_iflag & c.iflagClear, 0u) << row;
    const DCB back = State();
    EXPECT_EQ(back.StopBits, c.stop) << row;
    EXPECT_EQ(back.fOutxCtsFlow, unsigned(c.cts)) << row;
    EXPECT_EQ(back.fOutX, unsigned(c.outX)) << row;
    EXPECT_EQ(back.fInX, unsigned(c.inX)) << row;
    // Holds even for the rows that ask for 7 or 5 bits, because the pseudo-terminal keeps 8.
    EXPECT_EQ(back.ByteSize, 8) << row;
  }
}

TEST_F(PortTest, ImmediateReadReturnsWhatHasArrivedAndBytesPassUnchanged) {
  ASSERT_TRUE(ConfigurePort(port_, 19200));
  // With nothing sent yet, the read must succeed with no bytes instead of waiting.
  EXPECT_EQ(ReadAll(port_), "");

  // Every byte value that a cooked line would edit, translate or act on.
  const std::string toPort("\x01\xFE\x00\x7F\xFF\r\n\x11\x13\x03\x04\x1A", 12);
  // The string was built with an explicit length of 12, as its third byte is a NUL that would
  // otherwise end it after two bytes.
  pty_.Send(toPort);
  DWORD mask = 0;
  ASSERT_TRUE(WaitCommEvent(port_, &mask, nullptr));
  std::string got;
  // The bytes may come in several parts, so parts are collected until all 12 are there. The loop
  // waits again only after an empty read: bytes already reported but still unread do not end
  // another WaitCommEvent, so waiting while some are queued could block.
  while (got.size() < toPort.size()) {
    const std::string part = ReadAll(port_);
    got += part;
    if (part.empty()) {
      ASSERT_TRUE(WaitCommEvent(port_, &mask, nullptr));
    }
  }
  EXPECT_EQ(got, toPort);

  const std::string fromPort("\x01\xFE\x04\x12\n\r\x11\x13\x00", 9);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port_, fromPort.data(), DWORD(fromPort.size()), &written, nullptr));
  EXPECT_EQ(written, fromPort.size());
  EXPECT_EQ(pty_.Receive(fromPort.size()), fromPort);
}

TEST_F(PortTest, PurgeDropsQueuedInputOnly) {
  ASSERT_TRUE(ConfigurePort(port_, 19200));
  pty_.Send("stale bytes");
  DWORD mask = 0;
  // Makes sure that input is queued before the purge; otherwise the purge could find an empty
  // queue and the bytes arrive after it.
  ASSERT_TRUE(WaitCommEvent(port_, &mask, nullptr));
  ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR));
  EXPECT_EQ(ReadAll(port_), "");
  // 0x10 lies outside the four PURGE_ flags, which are 1, 2, 4 and 8.
  EXPECT_FALSE(PurgeComm(port_, 0x10));

  pty_.Send("x");
  ASSERT_TRUE(WaitCommEvent(port_, &mask, nullptr));  // reports again after the purge
  EXPECT_EQ(ReadAll(port_), "x");
}

// Time-outs measured on the tick clock, moved by the test hook.
TEST_F(PortTest, ReadLimitsEndOnTheTickClock) {
  ASSERT_TRUE(ConfigurePort(port_, 19200));
  char buf[16];

  {  // a total limit with nothing arriving
    // The fields are read interval, read multiplier, read constant, write multiplier and write
    // constant, so this sets a total read limit of 60000 ms. That is longer than the 20 seconds
    // Get waits, so a read that followed real time instead of the tick clock would end the program
    // as hung.
    COMMTIMEOUTS t{0, 0, 60000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port_, &t));
    Call<BOOL> read([&] {
      DWORD got = 99;
      const BOOL ok = ReadFile(port_, buf, sizeof buf, &got, nullptr);
      return ok && got == 0;
    });
    // The clock may move only after the read has begun to wait. Moved earlier, the 60000 ms could
    // be counted from the new time, and nothing would end the read.
    ASSERT_TRUE(read.AwaitBlockedIn(sertest::PollCalls()));
    PlatAdvanceTickCount(60000);
    EXPECT_TRUE(read.Get());
  }
  {  // an interval limit once bytes have come
    COMMTIMEOUTS t{60000, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port_, &t));
    pty_.Send("ab");
    DWORD mask = 0;
    // The interval limit starts to count with the first byte, so the bytes must be there before
    // the read starts; the read then takes them and blocks waiting for more.
    ASSERT_TRUE(WaitCommEvent(port_, &mask, nullptr));
    Call<DWORD> read([&] {
      DWORD got = 0;
      // 99 stands for a failed call, as the 16-byte buffer cannot yield that count.
      return ReadFile(port_, buf, sizeof buf, &got, nullptr) ? got : 99;
    });
    ASSERT_TRUE(read.AwaitBlockedIn(sertest::PollCalls()));
    PlatAdvanceTickCount(60000);
    EXPECT_EQ(read.Get(), 2u);
  }
  {  // "any byte" mode returns as soon as one comes, without the clock
    // MAXDWORD in both the interval and the multiplier, with a constant between 0 and MAXDWORD, is
    // the Win32 form for "return with the first bytes, or after the constant".
    COMMTIMEOUTS t{MAXDWORD, MAXDWORD, 60000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port_, &t));
    Call<DWORD> read([&] {
      DWORD got = 0;
      return ReadFile(port_, buf, sizeof buf, &got, nullptr) ? got : 99;
    });
    ASSERT_TRUE(read.AwaitBlockedIn(sertest::PollCalls()));
    pty_.Send("z");
    EXPECT_EQ(read.Get(), 1u);
  }
  {  // no limits: the read waits until the buffer is full
    COMMTIMEOUTS t{0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port_, &t));
    Call<std::string> read([&] {
      char four[4];
      DWORD got = 0;
      return ReadFile(port_, four, 4, &got, nullptr) ? std::string(four, got) : "failed";
    });
    pty_.Send("12");
    // The read sleeps in poll whether or not it has taken "12" yet, as two of its four bytes are
    // still to come.
    ASSERT_TRUE(read.AwaitBlockedIn(sertest::PollCalls()));
    PlatAdvanceTickCount(100000);  // no limit: the clock does not end it
    pty_.Send("34");
    EXPECT_EQ(read.Get(), "1234");
  }
}

TEST_F(PortTest, WriteLimitEndsWithFewerBytesWritten) {
  ASSERT_TRUE(ConfigurePort(port_, 19200));
  COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 60000};  // only the moved clock can end it
  ASSERT_TRUE(SetCommTimeouts(port_, &t));
  // 1048576 bytes, and the test does not read the master side, so the line fills up and the write
  // must block.
  std::vector<char> big(1 << 20, 'w');  // far more than the line buffers hold
  Call<BOOL> write([&] {
    DWORD written = 0;
    const BOOL ok = WriteFile(port_, big.data(), DWORD(big.size()), &written, nullptr);
    // Running out of time is a success with a short count, not an error: some bytes were written,
    // but fewer than asked.
    return ok && written > 0 && written < big.size();
  });
  ASSERT_TRUE(write.AwaitBlockedIn(sertest::PollCalls()));
  PlatAdvanceTickCount(60000);
  EXPECT_TRUE(write.Get());
}

// As a removed adapter on Windows: reads find nothing, writes and waits fail.
TEST_F(PortTest, HangUpOfTheOtherSideEndsReadsEmptyAndFailsWritesAndWaits) {
  ASSERT_TRUE(ConfigurePort(port_, 19200));
  pty_.CloseMaster();
  char c = 'x';
  // Starts at 1 so that the 0 checked below must have been stored by ReadFile.
  DWORD n = 1;
  EXPECT_TRUE(ReadFile(port_, &c, 1, &n, nullptr));
  EXPECT_EQ(n, 0u);
  COMMTIMEOUTS t{0, 0, 0, 0, 0};  // a read that would wait for its byte ends as well
  ASSERT_TRUE(SetCommTimeouts(port_, &t));
  n = 1;
  EXPECT_TRUE(ReadFile(port_, &c, 1, &n, nullptr));
  EXPECT_EQ(n, 0u);
  SetLastError(0);
  EXPECT_FALSE(WriteFile(port_, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
  DWORD mask = 0;
  SetLastError(0);
  EXPECT_FALSE(WaitCommEvent(port_, &mask, nullptr));  // at once, no spinning
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
}

TEST_F(PortTest, AccessLimitsTheDirection) {
  // The device can be held once at a time, so the fixture's read-write handle has to go before the
  // read-only open.
  CloseHandle(port_);
  port_ = OpenPort(kName, GENERIC_READ);
  ASSERT_NE(port_, INVALID_HANDLE_VALUE);
  char c = 'x';
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(port_, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // A read of zero bytes has nothing to wait for, so it can check read access without any input.
  EXPECT_TRUE(ReadFile(port_, &c, 0, &n, nullptr));
}

TEST_F(PortTest, SecondOpenOfTheSameDeviceIsRefusedUntilClosed) {
  PlatSetComPort(12, pty_.Slave().c_str());  // another name, the same device
  // Both names are refused while port_ is open, which shows that the hold is on the device and not
  // on the name. A second open within this process gives ERROR_ACCESS_DENIED; a hold by another
  // process gives ERROR_SHARING_VIOLATION, as a later test checks.
  for (const char16_t* name : {kName, u"COM12:"}) {
    SetLastError(0);
    EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  }
  ASSERT_TRUE(CloseHandle(port_));
  port_ = OpenPort(u"COM12:");
  EXPECT_NE(port_, INVALID_HANDLE_VALUE);
  // TearDown clears just the entry for kPort, so this one is removed here.
  PlatSetComPort(12, nullptr);
}

// Another process's hold on a device: a child that takes the same advisory
// lock that the port's open takes (only system calls after the fork), and
// keeps it until it is killed.
class OtherHolder {
 public:
  // The pipe is a handshake: the child writes 'h' when it has the lock and 'x' when it has not,
  // and the parent blocks until that byte comes. Held is therefore settled when the constructor
  // returns.
  explicit OtherHolder(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) sertest::Hung("no pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'h' : 'x';
      (void)!write(fds[1], &ok, 1);
      // The child must not return into the test program, and its descriptor must stay open, since
      // the lock lasts as long as the open file does.
      for (;;) pause();
    }
    // With the parent's copy of the write end closed, the read below sees end of file if the child
    // dies without writing, instead of waiting for ever.
    close(fds[1]);
    char c = 0;
    held_ = read(fds[0], &c, 1) == 1 && c == 'h';
    close(fds[0]);
  }
  ~OtherHolder() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);  // reaped: its descriptor, and so its lock, is gone
  }
  bool Held() const { return held_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The exit code of `flock -n PATH true`: 0 when the lock was free.
int TryLock(const std::string& path) {
  const std::string command = "flock -x -n '" + path + "' true";
  const int status = std::system(command.c_str());
  // -1 means that the shell did not exit normally; it differs from 0, so callers do not take it
  // for a free lock.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PortTest, AnOpenPortIsHeldAgainstOtherProcessesUntilClosed) {
  EXPECT_NE(TryLock(pty_.Slave()), 0);
  DWORD pid = 0;
  char command[64];
  ASSERT_TRUE(PlatGetComPortHolder(kPort, &pid, command, sizeof command));
  EXPECT_EQ(pid, DWORD(getpid()));
  // A forked child's close leaves the parent's hold as it is.
  const pid_t child = fork();
  // An flock lock belongs to the open file that parent and child share after the fork, so closing
  // the child's descriptor leaves it in place, whereas an explicit unlock there would release it
  // for the parent too. _exit keeps the child from running the rest of the test program or its
  // exit handlers.
  if (child == 0) _exit(CloseHandle(port_) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(TryLock(pty_.Slave()), 0);
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  // This zero also shows that the earlier non-zero results came from the lock and not from a flock
  // command that could not run.
  EXPECT_EQ(TryLock(pty_.Slave()), 0);
  SetLastError(0);
  EXPECT_FALSE(PlatGetComPortHolder(kPort, &pid, command, sizeof command));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
}

TEST_F(PortTest, APortAnotherProcessHoldsIsRefusedAndItsHolderNamed) {
  // The fixture's own hold has to go first, or the child could not take the lock.
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  {
    OtherHolder other(pty_.Slave());
    ASSERT_TRUE(other.Held());
    SetLastError(0);
    EXPECT_EQ(OpenPort(kName), INVALID_HANDLE_VALUE);  // root included: the lock is not the terminal's mode
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    DWORD pid = 0;
    // Room for four characters and the terminating NUL, so a longer command name comes back as its
    // first four.
    char command[5];  // cut to fit
    ASSERT_TRUE(PlatGetComPortHolder(kPort, &pid, command, sizeof command));
    EXPECT_EQ(pid, DWORD(other.Pid()));
    EXPECT_STREQ(command, "test");  // the forked child's command: this program's
    EXPECT_FALSE(PlatGetComPortHolder(0, &pid, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  // The system drops the lock with its holder: nothing goes stale.
  port_ = OpenPort(kName);
  EXPECT_NE(port_, INVALID_HANDLE_VALUE) << GetLastError();
}

// ---- names and the device map ---------------------------------------------

class PortNames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("serial_names_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    // The names tested are relative, so one that slipped through to the file system would leave
    // its file in this empty folder, where the test can see it. The process id in the folder's
    // name keeps test programs running at the same time apart.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the folder before it is deleted, so that the process does not stay in a directory
    // that no longer exists.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
    for (DWORD n : {11u, 21u, 22u, 23u}) PlatSetComPort(n, nullptr);
    unsetenv("VELMOR_COM21");
    PlatRegistryReset();
  }
  std::filesystem::path dir_, old_;
};

TEST_F(PortNames, OnlyTheExactFormReachesADevice) {
  Pty pty;
  // The three numbers that should open, 1, 11 and 255, share one device, so a refused name cannot
  // be explained by a missing map entry for them.
  PlatSetComPort(11, pty.Slave().c_str());
  PlatSetComPort(1, pty.Slave().c_str());
  PlatSetComPort(255, pty.Slave().c_str());
  struct Case {
    const char16_t* name;
    bool opens;
  };
  // The accepted form is the letters in either case, a number from 1 to 255 without leading zeros
  // or sign, and one closing colon. 4294967307 is 2^32 + 11: a parser that let it wrap in 32 bits
  // would get 11, which is mapped, and would open the port by mistake.
  const Case cases[] = {
      {u"COM11:", true},    {u"com11:", true},    {u"Com11:", true},     {u"COM1:", true},
      {u"COM255:", true},   {u"COM0:", false},    {u"COM256:", false},   {u"COM011:", false},
      {u"COM1", false},     {u"COM11", false},    {u"COMx:", false},     {u"COM:", false},
      {u"COM1:/x", false},  {u"COM1::", false},   {u"COM../x:", false},  {u"COM+1:", false},
      {u"COM 1:", false},   {u"COM-1:", false},   {u"COM1000:", false},
      {u"COM4294967307:", false},
  };
  for (const Case& c : cases) {
    const std::string utf8 = vt::ToUtf8(c.name);
    SetLastError(0);
    // CREATE_ALWAYS: a name that reached the file system would leave a file.
    HANDLE h = CreateFileW(c.name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (c.opens) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << utf8 << " " << GetLastError();
      DCB dcb{};
      EXPECT_TRUE(GetCommState(h, &dcb)) << utf8;  // a port, not a file
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << utf8;
      EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << utf8;
    }
    // Needed before the next case, as a second open of the same device would be refused.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  PlatSetComPort(1, nullptr);
  PlatSetComPort(255, nullptr);

  // A name that only starts with the letters is an ordinary file.
  HANDLE f = CreateFileW(u"COMPILE.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(f, INVALID_HANDLE_VALUE);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "COMPILE.txt"));
}

// Each pty gets its own speed, so the port's reported rate tells which
// device the name reached.
TEST_F(PortNames, SettingThenEnvironmentThenRegistry) {
  Pty bySetting, byEnv, byRegistry;
  bySetting.SetSpeed(B1200);
  byEnv.SetSpeed(B2400);
  byRegistry.SetSpeed(B4800);
  const std::string reg = "[HKEY_LOCAL_MACHINE\\Software\\Velmor\\Ports]\n\"COM21\"=\"" +
                          byRegistry.Slave() + "\"\n";
  ASSERT_TRUE(PlatRegistryLoadText(reg.c_str()));
  setenv("VELMOR_COM21", byEnv.Slave().c_str(), 1);
  PlatSetComPort(21, bySetting.Slave().c_str());

  // Opens the port, reads its rate and closes it again, so that the next call can look the name up
  // afresh. A failed open gives 0, which matches none of the three expected rates.
  auto rateOfCom21 = [] {
    HANDLE h = OpenPort(u"COM21:");
    if (h == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "open failed: " << GetLastError();
      return DWORD(0);
    }
    DCB dcb{};
    GetCommState(h, &dcb);
    CloseHandle(h);
    return dcb.BaudRate;
  };
  // All three sources are set at first and are then removed one by one, from the strongest down:
  // 1200 comes from the setting, 2400 from the environment and 4800 from the registry text.
  EXPECT_EQ(rateOfCom21(), 1200u);
  PlatSetComPort(21, nullptr);
  EXPECT_EQ(rateOfCom21(), 2400u);
  unsetenv("VELMOR_COM21");
  EXPECT_EQ(rateOfCom21(), 4800u);
  PlatRegistryReset();
  // Then /dev/ttyS20, which a test machine does not have as a terminal.
  struct stat st;
  // On a machine that has this device the open might succeed, so the check is skipped there.
  if (stat("/dev/ttyS20", &st) != 0) {
    EXPECT_EQ(OpenPort(u"COM21:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  }
}

TEST_F(PortNames, DevicesThatAreNotTerminalsAreRefused) {
  const std::string file = (dir_ / "plain").string();
  const std::string fifo = (dir_ / "fifo").string();
  FILE* fp = std::fopen(file.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fclose(fp);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A device that is no terminal, a plain file, a FIFO, a folder and a missing path must all give
  // the same error as an unknown port name.
  for (const std::string& path : {std::string("/dev/null"), file, fifo, dir_.string(),
                                  (dir_ / "missing").string()}) {
    PlatSetComPort(22, path.c_str());
    SetLastError(0);
    EXPECT_EQ(OpenPort(u"COM22:"), INVALID_HANDLE_VALUE) << path;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << path;
  }
  std::filesystem::remove(file);
  std::filesystem::remove(fifo);
}

TEST(PortCalls, OtherHandlesAreRefused) {
  // A valid handle of another kind: the port calls must check what a handle refers to, not just
  // that it exists. The 0x7777 below covers a value that no call here has returned.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD mask = 0;
  DCB dcb{};
  SetLastError(0);
  EXPECT_FALSE(WaitCommEvent(ev, &mask, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetCommState(ev, &dcb));
  EXPECT_FALSE(SetCommMask(reinterpret_cast<HANDLE>(0x7777), EV_RXCHAR));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(ev);
}

}  // namespace
