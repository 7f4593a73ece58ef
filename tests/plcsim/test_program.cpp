// The plcsim program: its transports, timing, files, log and flags.
// SPDX-License-Identifier: MIT
#include "frames.h"
#include "simulator.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cctype>
#include <memory>
#include <sstream>

using namespace plcsim_test;

namespace
{

// Asks for the 2 bytes at 0x40C8, which is D100. The checksum is the low byte of the sum of the
// characters after STX up to and including ETX: here 0x1E9, sent as "E9". The literal is split
// because a hex escape takes in every hex digit that follows, so "\x02E0" would be read as one
// escape.
const QByteArray kRead = bytes("\x02"
                               "E0040C802"
                               "\x03"
                               "E9");
// The reply for a word holding 0x1234: low byte first, hence "3412". Its characters sum to 0xCA,
// and ETX makes that 0xCD.
const QByteArray kData = bytes("\x02"
                               "3412"
                               "\x03"
                               "CD");
// Writes 0x1234 to address 0x4000, which is D0. The characters sum to 0x299 with ETX, so the
// checksum is "99".
const QByteArray kWrite = bytes("\x02"
                                "E10400002"
                                "3412"
                                "\x03"
                                "99");
// Forces one bit on. Its number is also sent low byte first: "080C" is 0x0C08, or 3080, which is
// M3080 and therefore Y10.
const QByteArray kForceY10 = bytes("\x02"
                                   "E7080C"
                                   "\x03"
                                   "5A");
const QByteArray kAck("\x06", 1);
const QByteArray kNak("\x15", 1);

// GoogleTest builds a new fixture for each test, so each gets its own empty folder, and
// QTemporaryDir removes it with the files in it when the test ends.
class Program : public ::testing::Test
{
  protected:
    std::string path(const char* name) const
    {
        return dir_.filePath(QLatin1String(name)).toStdString();
    }

    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // a simulator started afterwards reads it.
    void writeFile(const char* name, const char* text) const { std::ofstream(path(name)) << text; }

    QTemporaryDir dir_;
};

// Takes a preset through the whole program: loaded at start, read and changed over the line, and
// written out at exit. The dump therefore holds both the preset's D100 and X17 and the D0 and Y10
// that came in frames.
TEST_F(Program, PtyAnswersLoadsAndDumps)
{
    writeFile("preset.txt", "D100 = 4660 # 0x1234\nX17 = 1\n");
    Simulator sim;
    ASSERT_TRUE(sim.start({"--pty", "--load", path("preset.txt"), "--dump", path("dump.txt")}));
    const std::string pty = sim.readLine();
    // rfind with position 0 only matches at the start, so this checks for a prefix.
    ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
    Line line;
    ASSERT_TRUE(line.openPty(pty));
    EXPECT_EQ(show(line.exchange(kRead, 8)), show(kData));
    EXPECT_EQ(line.exchange(kWrite, 1), kAck);
    EXPECT_EQ(line.exchange(kForceY10, 1), kAck);
    // The X byte: X17 is bit 7 of byte 0x0241.
    EXPECT_EQ(replyData(line.exchange(readFrame(0x0240, 2), 8)), QByteArray("0080"));
    // The simulator has to end before the next check, because the dump file and the summary on
    // stderr are read as its final output.
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(readFile(path("dump.txt")), "# plcsim memory: every non-zero element\n"
                                          "X17 = 1\n"
                                          "Y10 = 1\n"
                                          "D0 = 4660\n"
                                          "D100 = 4660\n");
    // The two E00 reads are the one of D100 and the one of the X bytes; the write and the force
    // count once each.
    const std::string err = sim.err();
    EXPECT_NE(err.find("E00=2 E10=1 E7=1 E8=0"), std::string::npos) << err;
}

TEST_F(Program, PtyLinkPointsAtTheDeviceAndGoesAway)
{
    const std::string link = path("plc");
    Simulator sim;
    ASSERT_TRUE(sim.start({"--pty", "--link", link}));
    const std::string pty = sim.readLine();
    ASSERT_FALSE(pty.empty());
    // readlink adds no terminating zero. The zeroed buffer and the length of one less than its
    // size keep the target a valid C string.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), pty);
    {
        // A client that comes and goes leaves the device usable for the next.
        Line first;
        ASSERT_TRUE(first.openPty(link));
        EXPECT_EQ(first.exchange(kWrite, 1), kAck);
    }
    Line second;
    ASSERT_TRUE(second.openPty(link));
    EXPECT_EQ(second.exchange(kWrite, 1), kAck);
    EXPECT_EQ(sim.stop(), 0);
    // A non-zero result from access means that the link no longer exists once the program has
    // ended.
    EXPECT_NE(access(link.c_str(), F_OK), 0);
}

// Gives an empty string when the path is missing or is not a symbolic link, so a caller can
// compare the result directly with an expected target.
std::string linkTarget(const std::string& link)
{
    char target[256] = {};
    return readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// Three programs use one link path in turn: the first holds it, the second must be refused while
// the first runs, and the third takes it over after the first was killed without a chance to clean
// up.
TEST_F(Program, PtyLinkHeldByARunningPlcsimIsRefusedAStaleOneReplaced)
{
    const std::string link = path("plc");
    Simulator first;
    ASSERT_TRUE(first.start({"--pty", "--link", link}));
    const std::string firstPty = first.readLine();
    ASSERT_EQ(linkTarget(link), firstPty);

    Simulator second;
    ASSERT_TRUE(second.start({"--pty", "--link", link}));
    EXPECT_EQ(second.wait(), 2);
    EXPECT_NE(second.err().find("held by another running plcsim"), std::string::npos)
        << second.err();
    // Standard output carries the ready line, so nothing there means that the second never offered
    // a device.
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(linkTarget(link), firstPty);

    // Killed, the first leaves its link behind, pointing at a pty that is gone.
    first.signal(SIGKILL);
    // Waiting makes sure that the killed process is gone and its pty closed; otherwise the third
    // could still find the link in use.
    first.wait();
    // This confirms the set-up: without a leftover link the third would only show an ordinary
    // start.
    ASSERT_EQ(linkTarget(link), firstPty);
    Simulator third;
    ASSERT_TRUE(third.start({"--pty", "--link", link}));
    const std::string thirdPty = third.readLine();
    ASSERT_FALSE(thirdPty.empty()) << third.err();
    EXPECT_EQ(linkTarget(link), thirdPty);
    Line line;
    ASSERT_TRUE(line.openPty(link));
    EXPECT_EQ(line.exchange(kWrite, 1), kAck);

    // At its end it removes the link only if the link is still its own.
    ASSERT_EQ(unlink(link.c_str()), 0);
    // The link now points elsewhere, as if someone else had taken over the path while the third
    // was running. The exit must compare the target and not just delete the name.
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    EXPECT_EQ(third.stop(), 0);
    EXPECT_EQ(linkTarget(link), "/dev/null");
}

// The log lines: "HH:MM:SS.mmm " then the text.
std::vector<std::string> logTexts(const std::string& err)
{
    // Keeps the lines that begin with a time stamp and cuts the stamp off, since times differ from
    // run to run. Other output on stderr, such as the exit summary, is dropped.
    std::vector<std::string> out;
    std::istringstream in(err);
    std::string line;
    // A pattern of 13 characters in which 'd' stands for a digit and the others for themselves.
    const std::string shape = "dd:dd:dd.ddd ";
    while (std::getline(in, line)) {
        // The length test comes first so that the loop can index the line without running past its
        // end. A stamp with no text behind it does not count. The cast below is needed because
        // isdigit is undefined for negative char values.
        bool stamped = line.size() > shape.size();
        for (size_t i = 0; stamped && i < shape.size(); ++i)
            stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                      : line[i] == shape[i];
        if (stamped)
            out.push_back(line.substr(shape.size()));
    }
    return out;
}

TEST_F(Program, TcpServesOneClientAfterAnother)
{
    writeFile("preset.txt", "D100 = 0x1234\n");
    Simulator sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:0", "--load", path("preset.txt")}));
    const int port = listeningPort(sim.readLine());
    ASSERT_GT(port, 0);
    {
        Line client;
        ASSERT_TRUE(client.connectTcp(port));
        EXPECT_EQ(client.exchange(kWrite, 1), kAck);
        // Garbage and a frame split over two writes: the frame is still found.
        client.send(bytes("noise\x03") + kRead.left(6));
        // The request is cut after its sixth byte, inside the address, so the program has to keep
        // the start of a frame between two reads. The noise before it even holds an ETX, which
        // must not count as the end of a frame without an STX.
        EXPECT_EQ(show(client.exchange(kRead.mid(6), 8)), show(kData));
        // A partial frame left behind when the client goes away...
        client.send(kRead.left(11)); // up to one checksum character
    }
    Line next;
    ASSERT_TRUE(next.connectTcp(port));
    // ...is not glued to the next client's frame.
    EXPECT_EQ(show(next.exchange(kRead, 8)), show(kData));
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(Program, TcpServesClientsAtOnceEachWithItsOwnFrame)
{
    Simulator sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:0"}));
    const int port = listeningPort(sim.readLine());
    ASSERT_GT(port, 0);
    // Both connections stay open together, so partial input has to be kept per client; a single
    // shared buffer would put b's read in the middle of a's write.
    Line a, b;
    ASSERT_TRUE(a.connectTcp(port));
    ASSERT_TRUE(b.connectTcp(port));
    // a's write comes in two parts with a whole read of b's between them:
    // neither frame is glued to the other.
    a.send(kWrite.left(9));
    // D100 was not preset, so the reply carries four '0' characters: 4 * 0x30 + 0x03 = 0xC3.
    EXPECT_EQ(show(b.exchange(kRead, 8)), show(bytes("\x02"
                                                     "0000"
                                                     "\x03"
                                                     "C3")));
    // a sent nine bytes earlier, up to the first digit of the count. The rest completes the frame,
    // and its acknowledgement shows that the first part was kept.
    EXPECT_EQ(a.exchange(kWrite.mid(9), 1), kAck);
    // One memory: b reads what a wrote.
    EXPECT_EQ(show(b.exchange(readFrame(0x4000, 2), 8)), show(kData));
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(Program, TcpRefusesClientsBeyondItsLimitUntilOneLeaves)
{
    // Must match the number of clients plcsim accepts at once; the test fills exactly that many
    // places and then tries one more.
    constexpr int kLimit = 16;
    Simulator sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:0"}));
    const int port = listeningPort(sim.readLine());
    ASSERT_GT(port, 0);
    // Owning the lines here keeps the connections open, and the places taken, until the test
    // closes one or ends.
    std::vector<std::unique_ptr<Line>> held;
    for (int i = 0; i < kLimit; ++i) {
        held.push_back(std::make_unique<Line>());
        ASSERT_TRUE(held.back()->connectTcp(port));
        // Each is served; that also shows it was accepted before the next.
        ASSERT_EQ(held.back()->exchange(kWrite, 1), kAck) << i;
    }
    {
        // One too many is closed at once, not left waiting.
        Line extra;
        ASSERT_TRUE(extra.connectTcp(port));
        const long long t0 = msNow();
        // The time tells a closed connection from a silent one: exchange may wait up to 2000 ms,
        // so an empty result in under a second means that the line was closed.
        EXPECT_TRUE(extra.exchange(kWrite, 1, 2000).isEmpty());
        EXPECT_LT(msNow() - t0, 1000);
    }
    held.front()->closeLine();
    // The freed place is taken by the next client; the server may see the
    // close after the connect, so it is tried until served.
    QByteArray reply;
    // The deadline bounds the retries. Each turn uses a new Line, because a client that was
    // refused has a closed connection and cannot be used again.
    const long long end = msNow() + 2000;
    while (reply != kAck && msNow() < end) {
        Line next;
        ASSERT_TRUE(next.connectTcp(port));
        reply = next.exchange(kWrite, 1, 500);
    }
    EXPECT_EQ(reply, kAck);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(Program, DefaultHostIsLoopback)
{
    Simulator sim;
    // The argument is a port without a host. Port 0 lets the system choose a free one, so the real
    // number has to be taken from the ready line.
    ASSERT_TRUE(sim.start({"--listen", "0"}));
    EXPECT_GT(listeningPort(sim.readLine()), 0);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(Program, RepliesArePacedAtTheBaudRate)
{
    // 9600 baud, 10 bits a character: 1.0417 ms a character.
    Simulator sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:0", "--baud", "9600", "--turnaround", "15"}));
    const int port = listeningPort(sim.readLine());
    ASSERT_GT(port, 0);
    Line client;
    ASSERT_TRUE(client.connectTcp(port));
    const double charMs = 10.0 * 1000.0 / 9600.0;
    const QByteArray request = readFrame(0x4000, 32);
    // Two hex characters for each of the 32 data bytes, plus STX, ETX and two checksum characters:
    // 68 in all.
    const int replyLen = 2 * 32 + 4;
    for (int round = 0; round < 3; ++round) {
        const long long t0 = msNow();
        client.send(request);
        // The first character is timed apart from the rest. A reply sent in one piece as soon as
        // its first character is due would pass that bound but arrive far too early for the one on
        // the end.
        const QByteArray first = client.receive(1);
        const long long tFirst = msNow();
        const QByteArray rest = client.receive(replyLen - 1);
        const long long tEnd = msNow();
        ASSERT_EQ(first.size() + rest.size(), replyLen);
        // The request's 13 characters, the reaction time, then the reply's.
        const double firstDue = (13 + 1) * charMs + 15;
        // (13 + 68) * 1.0417 + 15 is about 99.4 ms, so the reply must be complete between about
        // 97.9 and 124.4 ms after sending. The first character is due at about 29.6 ms and has a
        // lower bound only, since a loaded machine may deliver it late.
        const double endDue = (13 + replyLen) * charMs + 15;
        EXPECT_GE(double(tFirst - t0), firstDue - 1.5) << round;
        EXPECT_GE(double(tEnd - t0), endDue - 1.5) << round;
        EXPECT_LE(double(tEnd - t0), endDue + 25) << round;
    }
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(Program, LogShowsFramesAndSummary)
{
    Simulator sim;
    ASSERT_TRUE(sim.start({"--pty", "--log", "--seed", "99"}));
    Line line;
    ASSERT_TRUE(line.openPty(sim.readLine()));
    ASSERT_EQ(line.exchange(kRead, 8).size(), 8);
    ASSERT_EQ(line.exchange(bytes("zz") + kForceY10, 1), kAck);
    EXPECT_EQ(sim.stop(), 0);
    const std::string err = sim.err();
    // The list must match exactly, order included, so an extra or missing log line fails too.
    // Skipped bytes get a line of their own before the frame that follows them.
    EXPECT_EQ(logTexts(err), (std::vector<std::string>{
                                 "rx <STX>E00 40C8 02<ETX>E9",
                                 "tx <STX>0000<ETX>C3",
                                 "rx skipped 2 bytes: zz",
                                 "rx <STX>E7 080C<ETX>5A",
                                 "tx <ACK>",
                             }))
        << err;
    // The line is compared in full, so a new counter or a changed order has to be carried over
    // here. The two skipped bytes are the "zz", and the seed is the one given on the command line.
    const std::string summary = "plcsim: frames E00=1 E10=0 E7=1 E8=0 bad-checksum=0 unknown=0 "
                                "malformed=0; faults noreply=0 checksum=0 nak=0 truncate=0 "
                                "garbage=0 delay=0; skipped bytes=2; seed=99\n";
    EXPECT_NE(err.find(summary), std::string::npos) << err;
}

TEST_F(Program, FaultFlagsReachTheLine)
{
    Simulator sim;
    ASSERT_TRUE(
        sim.start({"--pty", "--fail-next", "2", "--fail-kind", "nak", "--fault", "garbage=0"}));
    Line line;
    ASSERT_TRUE(line.openPty(sim.readLine()));
    // The forced faults are used up one per request: two refusals, then the same write succeeds. A
    // probability of 0 is accepted beside them and adds no fault.
    EXPECT_EQ(line.exchange(kWrite, 1), kNak);
    EXPECT_EQ(line.exchange(kWrite, 1), kNak);
    EXPECT_EQ(line.exchange(kWrite, 1), kAck);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(sim.err().find("nak=2"), std::string::npos) << sim.err();

    Simulator silent;
    // A probability of 1 makes the fault certain, so the outcome does not depend on the seed.
    ASSERT_TRUE(silent.start({"--pty", "--fault", "noreply=1"}));
    Line quiet;
    ASSERT_TRUE(quiet.openPty(silent.readLine()));
    EXPECT_TRUE(quiet.exchange(kRead, 8, 300).isEmpty());
    EXPECT_EQ(silent.stop(), 0);
}

TEST_F(Program, CountersMoveOverTime)
{
    Simulator sim;
    ASSERT_TRUE(sim.start({"--pty", "--count", "D100", "--toggle", "X0", "--tick", "10"}));
    Line line;
    ASSERT_TRUE(line.openPty(sim.readLine()));
    const QByteArray first = replyData(line.exchange(kRead, 8));
    // The length is checked before comparing: with an empty first reply, a later good one would
    // look like a change in the counter.
    ASSERT_EQ(first.size(), 4);
    // Within a bounded time the counter must have moved on.
    QByteArray now = first;
    // At a tick of 10 ms the two seconds leave room for about 200 steps, so a slow machine does
    // not fail the test, while a counter that stands still ends the loop.
    const long long end = msNow() + 2000;
    while (now == first && msNow() < end)
        now = replyData(line.exchange(kRead, 8));
    EXPECT_NE(now, first);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(Program, SigintEndsCleanlyToo)
{
    Simulator sim;
    ASSERT_TRUE(sim.start({"--pty", "--dump", path("d.txt")}));
    // Waiting for the ready line shows that the program is up; a signal sent too early could kill
    // it before it is able to handle it.
    ASSERT_FALSE(sim.readLine().empty());
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(), 0);
    // Nothing was preset or written, so the dump is just its heading. That it exists at all shows
    // that the signal led to an orderly exit.
    EXPECT_EQ(readFile(path("d.txt")), "# plcsim memory: every non-zero element\n");
}

// A command line that must be refused, and a fragment that its error message has to contain.
struct BadUsage {
    std::vector<std::string> args;
    const char* mention;
};

TEST_F(Program, BadFlagsAndFilesExitWithStatus2)
{
    writeFile("bad.txt", "D100 = 1\nD100 = x\n");
    // Several rows are wrong only in combination: 0.6 is a valid probability, but two of them add
    // up to 1.2. The last row expects an unwritable dump path to be reported at start, since no
    // one stops the program here.
    const BadUsage cases[] = {
        {{}, "exactly one of --pty and --listen"},
        {{"--pty", "--listen", "0"}, "exactly one"},
        {{"--pty", "--bogus"}, "unknown flag '--bogus'"},
        {{"--pty", "--baud", "fast"}, "--baud"},
        {{"--pty", "--baud"}, "needs a value"},
        {{"--pty=1"}, "takes no value"},
        {{"--listen", "10.0.0:80"}, "IPv4"},
        {{"--listen", "127.0.0.1:70000"}, "--listen"},
        {{"--pty", "--load", path("missing.txt")}, "missing.txt"},
        {{"--pty", "--load", path("bad.txt")}, "line 2"},
        {{"--pty", "--fault", "nak=2"}, "between 0 and 1"},
        {{"--pty", "--fault", "jitter=0.1"}, "KIND=P"},
        {{"--pty", "--fault", "nak=0.6", "--fault", "noreply=0.6"}, "more than 1"},
        {{"--pty", "--fault", "nak=0.1", "--fault", "nak=0.2"}, "nak given more than once"},
        {{"--pty", "--fail-kind", "none"}, "unknown fault"},
        {{"--pty", "--count", "M5"}, "word area"},
        {{"--pty", "--toggle", "D5"}, "bit area"},
        {{"--pty", "--seed", "-1"}, "--seed"},
        {{"--listen", "0", "--link", path("x")}, "--link needs --pty"},
        {{"--pty", "--dump", path("no/such/folder/d.txt")}, "cannot be written"},
    };
    for (const BadUsage& c : cases) {
        Simulator sim;
        ASSERT_TRUE(sim.start(c.args));
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        // No signal is sent, so the program has to end by itself; had it accepted the flags, it
        // would keep running.
        EXPECT_EQ(sim.wait(), 2) << joined;
        EXPECT_NE(sim.err().find(c.mention), std::string::npos) << joined << "\n" << sim.err();
        EXPECT_EQ(sim.out(), "") << joined;
    }
}

// A value out of range is refused with the range that --help gives.
TEST_F(Program, RangeErrorsAgreeWithTheHelp)
{
    Simulator helpRun;
    ASSERT_TRUE(helpRun.start({"--help"}));
    ASSERT_EQ(helpRun.wait(), 0);
    const std::string help = helpRun.out();
    // Most values lie just outside their limit, such as 49 for a minimum of 50 and 4000001 for a
    // maximum of 4000000. The empty port after the colon and the "x" show that text which is no
    // number gets the same message.
    const BadUsage cases[] = {
        {{"--pty", "--baud", "49"}, "50 to 4000000"},
        {{"--pty", "--baud", "4000001"}, "50 to 4000000"},
        {{"--listen", "127.0.0.1:65536"}, "0 to 65535"},
        {{"--listen", "127.0.0.1:"}, "0 to 65535"},
        {{"--pty", "--bits-per-char", "0"}, "1 to 64"},
        {{"--pty", "--turnaround", "-1"}, "0 to 600000"},
        {{"--pty", "--tick", "0"}, "1 to 3600000"},
        {{"--pty", "--delay-ms", "600001"}, "0 to 600000"},
        {{"--pty", "--fail-next", "x"}, "0 to 1000000000"},
        {{"--pty", "--fault", "nak=1.5"}, "between 0 and 1"},
        {{"--pty", "--seed", "-1"}, "0 to 18446744073709551615"},
    };
    for (const BadUsage& c : cases) {
        Simulator sim;
        ASSERT_TRUE(sim.start(c.args));
        // Every row has at least two arguments, so this index is valid; a shorter row would need a
        // different label.
        EXPECT_EQ(sim.wait(), 2) << c.args[1];
        EXPECT_NE(sim.err().find(c.mention), std::string::npos) << sim.err();
        // The same wording is looked for in the error and in the help, so a limit changed in one
        // place but not in the other fails here.
        EXPECT_NE(help.find(c.mention), std::string::npos) << c.mention;
    }
}

TEST_F(Program, HelpDocumentsEveryFlag)
{
    Simulator sim;
    ASSERT_TRUE(sim.start({"--help"}));
    EXPECT_EQ(sim.wait(), 0);
    const std::string help = sim.out();
    // Besides the flags, the list holds the six fault kinds. It is kept by hand, so a new flag or
    // kind is checked only once it has been added here.
    const char* flags[] = {
        "--pty",        "--link",  "--listen",   "--baud",      "--bits-per-char",
        "--turnaround", "--load",  "--dump",     "--count",     "--toggle",
        "--tick",       "--fault", "--delay-ms", "--fail-next", "--fail-kind",
        "--seed",       "--log",   "--help",     "--version",   "noreply",
        "checksum",     "nak",     "truncate",   "garbage",     "delay"};
    for (const char* f : flags)
        EXPECT_NE(help.find(f), std::string::npos) << f;
}

TEST_F(Program, VersionIsTheProjectVersion)
{
    Simulator sim;
    ASSERT_TRUE(sim.start({"--version"}));
    EXPECT_EQ(sim.wait(), 0);
    // QEN_VERSION is a macro set outside this test. The whole output is compared, so extra text or
    // a missing line end fails too.
    EXPECT_EQ(sim.out(), std::string("plcsim ") + QEN_VERSION + "\n");
}

} // namespace
