// qenhost as a field tool, end to end against plcsim: value formats and
// write forms round-tripped through the simulator's memory, the per-cycle
// CSV and NDJSON logs read back, the read period, usage errors, the line's
// limit only where it means something, and the bash completions.
// SPDX-License-Identifier: MIT
#include "hostRun.h"
#include "childProcess.h"
#include "testFiles.h"
#include "usageCases.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace
{

using namespace host_test;

// The directory comes from a macro that the build must define; complete() sources its bash files
// from there.
const std::string kCompletions = COMPLETION_DIR;

// A final newline closes the last line and adds no empty one, so "a\nb\n" gives two entries and
// empty text gives none. The tests lean on this when they count rows: a log with a header and
// three cycles has size 4. Blank lines in the middle are kept.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Splits at commas alone and knows nothing of quoting, so it suits logs whose names and values
// hold no comma. The number of cells is the number of columns, empty ones included; an empty line
// gives no cells.
std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, ',');)
        out.push_back(c);
    // getline finds nothing after a closing comma, so the empty last cell would be lost: "7," must
    // give "7" and "", not "7" alone.
    if (!line.empty() && line.back() == ',')
        out.push_back("");
    return out;
}

// One write, what the simulator's memory holds afterwards, and a read of it
// in some format with the value qenhost must report.
struct RoundTrip {
    const char* write;
    // An entry is matched as a whole line of the dump, name and decimal value together, so "D11 =
    // 1" is not satisfied by "D11 = 16".
    std::vector<const char*> dumped; // dump lines; "-D20" means D20 must stay 0
    const char* read;
    // For a block this names a single element of it, here usually the last: "D30:3" is checked at
    // D32, which also shows that the values before it landed in their places.
    const char* key; // the read's key in --json's values
    // The JSON type counts too: numeric formats are expected as numbers, hex and binary as strings
    // with their prefix and leading zeros.
    QJsonValue shown;
};

// All cases share one simulator and one qenhost run, so their addresses must not overlap, or a
// later write would spoil what an earlier case expects. The preset fills the memory before the
// run, and the options go to qenhost. The ASSERT macros return from this function only; the
// calling test goes on after it.
void roundTrip(const std::vector<RoundTrip>& cases, const std::vector<std::string>& options,
               const std::string& preset)
{
    TempDir dir;
    const std::string dump = dir.file("dump.txt");
    Plc plc;
    ASSERT_TRUE(plc.startPty({"--load", dir.file("preset.txt", preset), "--dump", dump}));
    std::vector<std::string> args{"-p", plc.port(), "-b", "115200", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    // Writes and reads are added in case order, which is what lets the result at index i of
    // "writes" be checked against case i further down.
    for (const RoundTrip& c : cases)
        args.insert(args.end(), {"-w", c.write, "-r", c.read});
    const Outcome r = qenhost(args);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // The simulator has to end, and end with status 0, before its dump is read; the memory checked
    // is what it held after the whole run, not after one write.
    ASSERT_EQ(plc.stop(), 0);
    // With a newline put in front, the first line of the dump can be searched for like the others,
    // as text between two newlines.
    const std::string memory = "\n" + readFile(dump);
    const QJsonArray writes = r.json.value(QStringLiteral("writes")).toArray();
    ASSERT_EQ(writes.size(), int(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        const RoundTrip& c = cases[i];
        SCOPED_TRACE(c.write);
        EXPECT_EQ(writes.at(int(i)).toObject().value(QStringLiteral("status")).toString(),
                  QStringLiteral("ok"));
        for (const char* d : c.dumped) {
            // A zero element is expected to have no line at all in the dump. The newline before
            // the name and the " = " after it keep the search exact: "-D20" looks for "\nD20 = ",
            // which D200 does not match.
            if (d[0] == '-')
                EXPECT_EQ(memory.find("\n" + std::string(d + 1) + " = "), std::string::npos)
                    << memory;
            else
                EXPECT_NE(memory.find("\n" + std::string(d) + "\n"), std::string::npos) << memory;
        }
        EXPECT_EQ(value(r, c.key), c.shown) << c.read;
    }
}

// With the default word order the low word goes to the lower register: 70000 is 1 * 65536 + 4464,
// so D10 holds 4464 and D11 holds 1. 1.5 is 0x3FC00000, so D20 stays 0 and D21 is 0x3FC0, or
// 16320. A count counts values, not registers: the second int32 of D34:2 sits in D36 and D37 and
// is reported under D36.
TEST(Forms, FormatsAndWriteFormsRoundTripThroughTheSimulatorsMemory)
{
    // -0.1 as float32 is 0xBDCCCCCD; 70000 is 0x00011170.
    const std::vector<RoundTrip> lowFirst = {
        {"D0=65535", {"D0 = 65535"}, "D0:unsigned", "D0", 65535.0},
        {"D1=65535", {"D1 = 65535"}, "D1", "D1", -1.0},
        {"D2=-2", {"D2 = 65534"}, "D2:hex", "D2", QStringLiteral("0xFFFE")},
        {"D3=0b101", {"D3 = 5"}, "D3:bin", "D3", QStringLiteral("0b0000000000000101")},
        {"D4=0x8000", {"D4 = 32768"}, "D4:signed", "D4", -32768.0},
        {"D10:int32=70000", {"D10 = 4464", "D11 = 1"}, "D10:int32", "D10", 70000.0},
        {"D12:int32=-2", {"D12 = 65534", "D13 = 65535"}, "D12:int32", "D12", -2.0},
        {"D14:uint32=4294967295",
         {"D14 = 65535", "D15 = 65535"},
         "D14:uint32",
         "D14",
         4294967295.0},
        {"D20:float32=1.5", {"-D20", "D21 = 16320"}, "D20:float32", "D20", 1.5},
        {"D22:float32=-0.1", {"D22 = 52429", "D23 = 48588"}, "D22:float32", "D22", -0.1},
        {"D30:3=1,2,-3", {"D30 = 1", "D31 = 2", "D32 = 65533"}, "D30:3", "D32", -3.0},
        {"D34:2:int32=1,-1",
         {"D34 = 1", "-D35", "D36 = 65535", "D37 = 65535"},
         "D34:2:int32",
         "D36",
         -1.0},
        // Single bits of a register: the other 15 bits keep their preset values.
        {"D100.3=1", {"D100 = 32777"}, "D100:hex", "D100", QStringLiteral("0x8009")},
        {"D101.0=0", {"D101 = 65534"}, "D101:unsigned", "D101", 65534.0},
        {"D102.15=1", {"D102 = 32768"}, "D102:bin", "D102", QStringLiteral("0b1000000000000000")},
        {"M10:4=1,0,1,1", {"M10 = 1", "-M11", "M12 = 1", "M13 = 1"}, "M10:4", "M13", 1.0},
        {"32CV210=4294967295",
         {"32CV210 = 4294967295"},
         "32CV210:hex",
         "32CV210",
         QStringLiteral("0xFFFFFFFF")},
        {"32CV211=-1", {"32CV211 = 4294967295"}, "32CV211:unsigned", "32CV211", 4294967295.0},
        // 17 counters are 34 units: more than one frame of 32 carries, so
        // the driver cuts the block; the cut must not move a counter.
        {"32CV220:17=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,70000",
         {"32CV220 = 1", "32CV235 = 16", "32CV236 = 70000", "-32CV237"},
         "32CV220:17",
         "32CV236",
         70000.0},
    };
    // The presets are what the single-bit cases work on. Setting bit 3 of 0x8001 gives 0x8009, or
    // 32777; clearing bit 0 of 0xFFFF gives 65534. D102 has no preset, so setting bit 15 leaves
    // 32768 alone.
    roundTrip(lowFirst, {}, "D100 = 0x8001\nD101 = 0xFFFF\n");

    // The same two values with the words swapped: 70000 now puts its 1 in D40 and 4464 in D41, and
    // the zero half of 1.5 moves to the higher register, D43.
    const std::vector<RoundTrip> highFirst = {
        {"D40:int32=70000", {"D40 = 1", "D41 = 4464"}, "D40:int32", "D40", 70000.0},
        {"D42:float32=1.5", {"D42 = 16320", "-D43"}, "D42:float32", "D42", 1.5},
    };
    roundTrip(highFirst, {"--word-order", "high-first"}, "# nothing preset\n");
}

// No port is given, so qenhost runs against its built-in simulator, and --sim-opt hands that
// simulator its preset file. The bit blocks are read in the same run as --format hex, and must
// still print as 0 and 1 in rows.
TEST(Forms, DefaultFormatAppliesWhereItFitsAndBitRowsNameTheirColumns)
{
    TempDir dir;
    const std::string preset = dir.file("p.txt", "D0 = 0xFFFF\nM13 = 1\nX17 = 1\n32CV200 = 7\n");
    const Outcome r = qenhost({"-r", "D0", "-r", "M13:2", "-r", "X16:3", "-r", "Y0:2", "-r",
                               "32CV200", "--format", "hex", "--sim-opt", "--load=" + preset});
    ASSERT_EQ(r.status, 0) << r.err;
    // Hex is padded to the width of the element: four digits for a 16-bit register here, eight for
    // the 32-bit counter below, whose 7 shows as 0x00000007.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)D0 +0xFFFF\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n32CV200 +0x00000007\n"))) << r.out;
    // M13 and M14 under the digits 3 and 4 of a row that starts at M10.
    EXPECT_NE(r.out.find("          0 1 2 3 4 5 6 7 8 9\nM10             1 0\n"), std::string::npos)
        << r.out;
    // X16, X17, X20: octal rows of eight; Y0 right after shares their header.
    EXPECT_NE(
        r.out.find(
            "          0 1 2 3 4 5 6 7\nX10                   0 1\nX20       0\nY0        0 0\n"),
        std::string::npos)
        << r.out;
}

TEST(Logs, CsvAndNdjsonCarryOneLinePerCycleWithItsQuality)
{
    TempDir dir;
    const std::string log = dir.file("cycles.csv");
    // D10 and D11 together make one float32, low word first: 0x0000 and 0x3FC0 are 0x3FC00000, or
    // 1.5. M0 is left at 0, so the two bits read differ.
    const std::string preset = dir.file("p.txt", "D100 = 0xFFFF\nD10 = 0\nD11 = 0x3FC0\nM1 = 1\n");
    // The first exchange gets no reply and, with no retries, its job is
    // given up: the first cycle is bad and holds no values yet.
    const std::vector<std::string> args{"-r",
                                        "D100:unsigned",
                                        "-r",
                                        "D10:float32",
                                        "-r",
                                        "M0:2",
                                        "--cycles",
                                        "3",
                                        "--retries",
                                        "0",
                                        "--timeout",
                                        "50",
                                        "--log",
                                        log,
                                        "--ndjson",
                                        "--sim-opt",
                                        "--load=" + preset,
                                        "--sim-opt",
                                        "--fail-next=1"};
    const Outcome r = qenhost(args);
    // A logging run rides out the bad cycle, and its status says there was one.
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("1 of 3 read cycles were bad"), std::string::npos) << r.err;

    const std::vector<std::string> csv = lines(readFile(log));
    // One header and three cycles: the bad cycle gets its row like the others.
    ASSERT_EQ(csv.size(), 4u) << readFile(log);
    // The time, then a value and its quality for each of the four elements, then the quality of
    // the row: ten columns. M0:2 is spread over two pairs, while the float32 has one pair under
    // its first register.
    EXPECT_EQ(csv[0], "time,D100,D100 quality,D10,D10 quality,M0,M0 quality,M1,M1 quality,quality");
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
    for (size_t i = 1; i < csv.size(); ++i) {
        SCOPED_TRACE(csv[i]);
        const std::vector<std::string> c = cells(csv[i]);
        ASSERT_EQ(c.size(), 10u);
        EXPECT_TRUE(std::regex_match(c[0], iso));
        // Each value beside its own quality: a value never read has none.
        for (size_t k = 1; k < 9; k += 2)
            EXPECT_EQ(c[k].empty(), c[k + 1] == "unknown") << k;
    }
    // Every read block is its own job: the one given up leaves its values
    // unknown, the others are good in the same row.
    const std::vector<std::string> first = cells(csv[1]);
    // One lost block is enough to make the whole row stale, even though the other blocks in it are
    // good.
    EXPECT_EQ(first[9], "stale");
    // Which of the blocks met the lost exchange is not fixed here; the row need only hold both an
    // unknown value and a good one.
    const std::string firstRow = csv[1];
    EXPECT_NE(firstRow.find(",unknown"), std::string::npos) << firstRow;
    EXPECT_NE(firstRow.find(",good"), std::string::npos) << firstRow;
    const std::vector<std::string> last = cells(csv.back());
    EXPECT_EQ(last[1], "65535");
    EXPECT_EQ(last[3], "1.5");
    EXPECT_EQ(last[5], "0");
    EXPECT_EQ(last[7], "1");
    // The even columns 2, 4, 6 and 8 are the qualities beside the four values just checked.
    for (size_t k = 2; k < 10; k += 2)
        EXPECT_EQ(last[k], "good") << k;

    // Standard output holds the objects only, one per line, one per CSV line.
    const std::vector<std::string> objects = lines(r.out);
    // The header has no JSON counterpart, hence one object fewer than CSV lines, and object i
    // belongs to row i + 1.
    ASSERT_EQ(objects.size(), csv.size() - 1) << r.out;
    for (size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(objects[i]);
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(objects[i])).object();
        // A line that is not a JSON object parses to an empty one, so this also catches stray text
        // on standard output.
        ASSERT_FALSE(o.isEmpty());
        // The time must be the same text in both logs, not merely close, so that an object and its
        // row can be matched by it.
        EXPECT_EQ(o.value(QStringLiteral("time")).toString().toStdString(), cells(csv[i + 1])[0]);
        const std::vector<std::string> row = cells(csv[i + 1]);
        EXPECT_EQ(o.value(QStringLiteral("quality")).toString().toStdString(), row[9]);
        // Cycles are numbered from 1, and the bad one takes its number too.
        EXPECT_EQ(o.value(QStringLiteral("cycle")).toInt(), int(i + 1));
        const QJsonObject q = o.value(QStringLiteral("qualities")).toObject();
        EXPECT_EQ(q.value(QStringLiteral("D100")).toString().toStdString(), row[2]);
        EXPECT_EQ(q.value(QStringLiteral("D10")).toString().toStdString(), row[4]);
        EXPECT_EQ(q.value(QStringLiteral("M1")).toString().toStdString(), row[8]);
    }
    const QJsonObject lastValues =
        QJsonDocument::fromJson(QByteArray::fromStdString(objects.back()))
            .object()
            .value(QStringLiteral("values"))
            .toObject();
    EXPECT_EQ(lastValues.value(QStringLiteral("D100")), QJsonValue(65535.0));
    EXPECT_EQ(lastValues.value(QStringLiteral("D10")), QJsonValue(1.5));
    EXPECT_EQ(lastValues.value(QStringLiteral("M1")), QJsonValue(1.0));
    // The closing statistics go to standard error, which keeps standard output fit for a program
    // that parses it line by line.
    EXPECT_NE(r.err.find("statistics"), std::string::npos) << r.err;
}

// Logging, a duration and a poll period are tried in turn as reasons to keep going. With no
// retries a lost frame costs its cycle, so the early cycles are bad, the value arrives later, and
// the exit status is still 1.
TEST(Logs, ALoggingRunRidesOutAPlcStillBootingAndSaysSoAtTheEnd)
{
    // The PLC answers nothing to the first three frames. A run that logs
    // must go on, not end after its first cycle.
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Checked only where the run gives JSON; the logging case is counted by the rows of its
        // file after the loop.
        int cycles; // at least
    };
    // Kept outside the loop because the file is read back at the end; the first case is the one
    // that writes it.
    const std::string log = dir.file("boot.csv");
    // The duration is stretched by the machine's time scale, so a slow build still gets past the
    // lost frames; the two other cases are bounded by a number of cycles instead.
    const Case cases[] = {
        {"log", {"--log", log, "--cycles", "8", "--log-time", "spreadsheet"}, 8},
        {"duration", {"--duration", std::to_string(0.8 * qen_test::timeScale()), "--json"}, 4},
        {"poll", {"--poll", "20", "--cycles", "8", "--json"}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each pass starts a new built-in simulator, so the three unanswered frames come at the
        // start of every case.
        std::vector<std::string> args{"-r",        "D0",
                                      "--retries", "0",
                                      "--timeout", "40",
                                      "--sim-opt", "--fail-next=3",
                                      "--sim-opt", "--load=" + dir.file("p.txt", "D0 = 7\n")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = qenhost(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("read cycles were bad"), std::string::npos) << r.err;
        // The logging case asks for no JSON and is skipped here.
        if (!r.json.isEmpty()) {
            EXPECT_GE(r.json.value(QStringLiteral("statistics"))
                          .toObject()
                          .value(QStringLiteral("read_cycles"))
                          .toInt(),
                      c.cycles);
            EXPECT_EQ(value(r, "D0"), QJsonValue(7.0));
        }
    }
    const std::vector<std::string> csv = lines(readFile(log));
    // The header and eight cycles, bad ones included.
    ASSERT_EQ(csv.size(), 9u) << readFile(log);
    EXPECT_EQ(cells(csv[1]).back(), "stale");
    const std::vector<std::string> last = cells(csv.back());
    // The first cell is compared with itself, so this line checks the value and both qualities,
    // and the number of cells; the time gets its own check next.
    EXPECT_EQ(last, (std::vector<std::string>{last[0], "7", "good", "good"}));
    // A time that spreadsheets take for one: local, a space, milliseconds.
    EXPECT_TRUE(std::regex_match(last[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
        << last[0];
}

// Waits, bounded, until the file holds a line that contains the text.
bool fileGets(const std::string& path, const std::string& text, int timeoutMs = 5000)
{
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(qen_test::scaledMs(timeoutMs));
    while (std::chrono::steady_clock::now() < end) {
        // The whole file is read again on each turn, about every 10 ms, since another process is
        // appending to it.
        if (readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Running out of time is reported as false rather than as a failure, so that the caller can
    // print what the file held.
    return false;
}

// The steps wait on the log, not on fixed delays: a good row before the simulator is stopped, a
// lost row before the next one starts. All of it has to fit into the host's 2.5 s, which are
// scaled with the machine.
TEST(Logs, ALoggingRunOpensALostLineAgainAndMarksTheTimeWithout)
{
    TempDir dir;
    const std::string log = dir.file("lost.csv");
    std::string ready;
    qen_test::ChildProcess first;
    // Port 0 lets the system choose a free port. The simulator prints the address it got as its
    // first line, and reading that line also means waiting until it listens.
    ASSERT_TRUE(first.start({kPlcsim, "--listen", "127.0.0.1:0", "--load",
                             dir.file("p.txt", "D0 = 7\n")}) &&
                first.readLine(&ready));
    const std::string address = ready.substr(std::string("listening ").size());
    qen_test::ChildProcess host;
    ASSERT_TRUE(
        host.start({kQenhost, "-p", "tcp://" + address, "-r", "D0", "--poll", "50", "--duration",
                    std::to_string(2.5 * qen_test::timeScale()), "--log", log}));
    // Good rows first; then the PLC goes away and comes back on the same port.
    ASSERT_TRUE(fileGets(log, ",7,good,good\n")) << readFile(log);
    first.terminate();
    ASSERT_TRUE(fileGets(log, ",lost,lost\n")) << readFile(log);
    qen_test::ChildProcess second;
    // The address is the one the first simulator printed, now with a real port number, so the host
    // finds the PLC where it left it. The preset file is the same too, so D0 is 7 again.
    ASSERT_TRUE(second.start({kPlcsim, "--listen", address, "--load", dir.file("p.txt")}) &&
                second.readLine(&ready));
    // The host must have ended before the second simulator is stopped; otherwise the line could be
    // lost a second time and the log would end in lost rows. Status 1 reports the loss although
    // the line came back.
    EXPECT_EQ(host.wait(), 1) << host.err();
    second.terminate();

    // good ... lost ... good, in that order, and nothing else.
    const std::vector<std::string> csv = lines(readFile(log));
    // Runs of equal quality collapse into one letter, so the number of rows does not matter: good,
    // good, lost, lost, good becomes "glg". A quality other than good or lost adds a '?' and fails
    // the comparison.
    std::string phases;
    for (size_t i = 1; i < csv.size(); ++i) {
        const std::string q = cells(csv[i]).back();
        const char phase = q == "good" ? 'g' : q == "lost" ? 'l' : '?';
        if (phases.empty() || phases.back() != phase)
            phases += phase;
    }
    EXPECT_EQ(phases, "glg") << readFile(log);
    EXPECT_NE(host.err().find("lost (the other side closed the line); opening it again"),
              std::string::npos)
        << host.err();
    EXPECT_NE(host.err().find("the line was lost 1 times and opened again"), std::string::npos)
        << host.err();
}

TEST(Logs, CsvAppendsUnderOneHeaderAndRefusesAFileWithOtherColumns)
{
    TempDir dir;
    const std::string log = dir.file("cycles.csv");
    // The same command twice on one file: the first run creates it, the second has to find its own
    // header and append without writing another.
    for (int i = 0; i < 2; ++i) {
        const Outcome r = qenhost({"-r", "D0:2", "--cycles", "2", "--log", log});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::vector<std::string> csv = lines(readFile(log));
    // One header and two runs of two cycles each.
    ASSERT_EQ(csv.size(), 5u) << readFile(log);
    EXPECT_EQ(csv[0], "time,D0,D0 quality,D1,D1 quality,quality");
    EXPECT_EQ(cells(csv[4]).size(), 6u);

    const Outcome other = qenhost({"-r", "D5", "--log", log});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("holds other columns"), std::string::npos) << other.err;
    // The refused run must leave the file as it was, without a new header or row.
    EXPECT_EQ(lines(readFile(log)).size(), 5u);
}

TEST(Logs, ALogThatCannotBeWrittenIsAnErrorNotASilence)
{
    TempDir dir;
    // A first line far longer than any header: refused after a bounded look.
    const std::string foreign = dir.file("foreign.csv", std::string(1 << 20, 'x') + "\n");
    struct Case {
        std::string path;
        const char* message;
    };
    // The failure comes at three different points: when writing, when comparing the header already
    // there, and when opening a file whose directory does not exist.
    const Case cases[] = {
        {"/dev/full", "No space left on device"}, // reads never end, writes always fail
        {foreign, "holds other columns"},
        {dir.file("missing/dir/log.csv"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome r = qenhost({"-r", "D0", "--cycles", "2", "--log", c.path});
        EXPECT_EQ(r.status, 1);
        // The message has to name the option and the path before the reason, so that the user can
        // tell which file was meant.
        EXPECT_NE(r.err.find("--log " + c.path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(Logs, ALogThatFillsUpDuringTheRunEndsWithStatusOne)
{
    // The file may grow to 1 KiB only; the writes past it fail (the signal
    // that would end the program at once is ignored, as a daemon would).
    TempDir dir;
    const std::string log = dir.file("cycles.csv");
    // In bash the limit counts units of 1024 bytes. The ignored signal and the limit both survive
    // exec, and since exec replaces the shell, the status seen below is that of qenhost itself.
    const std::string command = "ulimit -f 1; trap '' XFSZ; exec '" +
                                qen_test::shellProgram(kQenhost) +
                                "' -r D0:8 -b 115200 --cycles 60 --log '" + log + "'";
    const Outcome r = run("/bin/bash", {"--norc", "--noprofile", "-c", command});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("--log " + log + ": File too large"), std::string::npos) << r.err;
    const std::vector<std::string> csv = lines(readFile(log));
    // The header and at least one row must have got in before the limit, which shows that the
    // failure came during the run and not at its start.
    ASSERT_GE(csv.size(), 2u);
    // All 60 rows cannot fit: 1024 / 60 leaves about 17 bytes for a row, fewer than the 29
    // characters of its time alone.
    EXPECT_LT(csv.size(), 61u);
}

// The block below ends the first simulator before the second one starts, so what the replay holds
// can only come from the saved file. The comparison is then made before and after three writes.
TEST(MemoryFiles, SavedMemoryIsAPlcForPlcsimAndComparesWithALaterRun)
{
    TempDir dir;
    const std::string saved = dir.file("plant.txt");
    {
        Plc plc;
        ASSERT_TRUE(plc.startPty({"--load", dir.file("p.txt", "D5 = 100\nD511 = 65535\nM3 = 1\n"
                                                              "32CV200 = 70000\nX17 = 1\n")}));
        const Outcome r = qenhost({"-p", plc.port(), "-r", "D0:512", "-r", "M0:1024", "-r",
                                   "32CV200:56", "-r", "X0:64", "--save", saved, "--quiet"});
        ASSERT_EQ(r.status, 0) << r.err;
        plc.stop();
    }
    const std::vector<std::string> file = lines(readFile(saved));
    // Two heading lines, then one line per element, zeros included, unlike the simulator's dump.
    // 512 + 1024 + 56 + 64 is 1656, the total that the comparison reports later.
    ASSERT_EQ(file.size(), 2u + 512 + 1024 + 56 + 64) << readFile(saved);
    EXPECT_EQ(file[1], "# ranges: D0:512 M0:1024 32CV200:56 X0:64");
    for (const char* line :
         {"D5 = 100", "D511 = 65535", "M3 = 1", "32CV200 = 70000", "X17 = 1", "D6 = 0"})
        EXPECT_NE(std::find(file.begin(), file.end(), line), file.end()) << line;

    // The file replayed as a PLC: nothing differs, until something is written.
    Plc replay;
    ASSERT_TRUE(replay.startPty({"--load", saved}));
    // No -r is given: the blocks to read are taken from the ranges line of the file.
    const Outcome same = qenhost({"-p", replay.port(), "--compare", saved});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.out.find("compare " + saved + ": 0 of 1656 elements differ\n"),
              std::string::npos)
        << same.out;
    // One change in each area that can be written, D, M and 32CV. The X inputs are left alone,
    // since qenhost refuses to write them.
    ASSERT_EQ(
        qenhost({"-p", replay.port(), "-w", "D5=101", "-w", "M3=0", "-w", "32CV200=5"}).status, 0);
    const Outcome changed = qenhost({"-p", replay.port(), "--compare", saved});
    // A difference gives status 1 although the reads went well, so a script can act on the
    // comparison without parsing its text.
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.out.find(": 3 of 1656 elements differ\n"
                               "  D5        100 -> 101\n"
                               "  M3        1 -> 0\n"
                               "  32CV200   70000 -> 5\n"),
              std::string::npos)
        << changed.out;
    const Outcome json = qenhost({"-p", replay.port(), "--compare", saved, "--json"});
    const QJsonArray diffs = json.json.value(QStringLiteral("compare"))
                                 .toObject()
                                 .value(QStringLiteral("differences"))
                                 .toArray();
    // The differences keep the order of the file's ranges, so the first is D5, written as 101.
    ASSERT_EQ(diffs.size(), 3);
    EXPECT_EQ(diffs.at(0).toObject().value(QStringLiteral("now")), QJsonValue(101.0));
    replay.stop();
}

TEST(MemoryFiles, NothingIsSavedFromAPlcNotReadAndABadFileIsNamedByItsLine)
{
    TempDir dir;
    const std::string saved = dir.file("never.txt");
    // The simulator ignores far more frames than this run can send, so no element of D0:4 is ever
    // read.
    const Outcome silent = qenhost(
        {"-r", "D0:4", "--save", saved, "--timeout", "30", "--sim-opt", "--fail-next=1000"});
    EXPECT_EQ(silent.status, 1);
    EXPECT_NE(silent.err.find("--save " + saved + ": 4 elements were not read"), std::string::npos)
        << silent.err;
    // The file must not even exist: an empty or partial one could later pass for a saved plant.
    EXPECT_FALSE(std::ifstream(saved).good());

    const Outcome bad =
        qenhost({"--compare", dir.file("bad.txt", "# ranges: D0:2\nD0 = 1\nD1 = lots\n")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("bad.txt, line 3: 'lots' is not a value"), std::string::npos) << bad.err;
    const Outcome noRanges = qenhost({"--compare", dir.file("dump.txt", "D0 = 1\n")});
    // A file without ranges counts as wrong use, status 2, whereas a bad value in a file that
    // names them gives status 1 above.
    EXPECT_EQ(noRanges.status, 2);
    EXPECT_NE(noRanges.err.find("names no ranges"), std::string::npos) << noRanges.err;
}

// The write goes along to show that polling does not hold it up or drop it. The turnaround bound
// at the end is half a period, 200 * 1000 / 2 = 100000 microseconds, which idle waiting between
// cycles would exceed.
TEST(Poll, ReadCyclesFollowThePeriod)
{
    // Back to back, a one-register cycle takes about 20 ms at 9600 baud;
    // every 200 ms, 1.1 s hold at most six cycle starts (0, 200 ... 1000).
    // A loaded machine can only make it fewer.
    const int periodMs = 200;
    const Outcome r = qenhost({"-r", "D0", "-w", "D1=5", "--poll", std::to_string(periodMs),
                               "--duration", "1.1", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const QJsonObject stats = r.json.value(QStringLiteral("statistics")).toObject();
    const int cycles = stats.value(QStringLiteral("read_cycles")).toInt();
    EXPECT_LE(cycles, 6);
    EXPECT_GE(cycles, 3);
    EXPECT_EQ(r.json.value(QStringLiteral("writes"))
                  .toArray()
                  .at(0)
                  .toObject()
                  .value(QStringLiteral("status")),
              QJsonValue(QStringLiteral("ok")));
    // The idle time between cycles is not counted as the host's turnaround.
    EXPECT_LT(stats.value(QStringLiteral("turnaround_p99_us")).toDouble(), periodMs * 1000 / 2);
}

TEST(Usage, FormsAndOptionsGiveStatusTwoWithTheReason)
{
    // The number cases sit just outside their range, for example 65536 for a register and
    // 2147483648 for an int32. D7999:int32 fails although D7999 exists, because the value would
    // need D8000 as well. The second member is a part of the message, so it has to follow the
    // wording in qenhost.
    const UsageCase cases[] = {
        {{"-w", "D0=65536"}, "from -32768 to 65535"},
        {{"-w", "D0:2=1,70000"}, "from -32768 to 65535"},
        {{"-w", "D10:int32=2147483648"}, "an int32 goes from"},
        {{"-w", "D10:int32=-2147483649"}, "an int32 goes from"},
        {{"-w", "D10:uint32=-1"}, "a uint32 goes from 0"},
        {{"-w", "D10:uint32=4294967296"}, "a uint32 goes from 0"},
        {{"-w", "D20:float32=1e39"}, "a float32 goes from"},
        {{"-w", "D20:float32=nan"}, "is not a number"},
        {{"-w", "D20:float32=1.5x"}, "is not a number"},
        {{"-w", "D0=1.5"}, "is not a number"},
        {{"-w", "D0:3=1,2"}, "D0:3 takes 3 values, 2 given"},
        {{"-w", "D0=1,,2"}, "a value is missing"},
        // A decimal comma must not write a second register.
        {{"-w", "D100=1,5"},
         "2 values without a count: a list is written only with its count, "
         "as in D100:2=1,5"},
        {{"-w", "D10:float32=1,5"},
         "as in D10:2:float32=1,5; a float32 takes a decimal point: D10:float32=1.5"},
        {{"-w", "M0=1,0,1"}, "as in M0:3=1,0,1"},
        {{"-w", "D0:hex=1"}, "a write's type is int32, uint32 or float32"},
        {{"-w", "M0:int32=1"}, "M is a bit area"},
        {{"-w", "M0:2=1,2"}, "a bit takes 0 or 1"},
        {{"-w", "32CV200:float32=1"}, "counters are integers"},
        {{"-w", "D7999:int32=1"}, "range:0~7999"},
        {{"-w", "D100.16=1"}, "the bit after '.' goes from 0 to 15"},
        {{"-w", "D100.3=2"}, "a bit takes 0 or 1"},
        {{"-w", "D100.3=1,0"}, "one value"},
        {{"-w", "SD8000.1=1"}, "D registers only"},
        {{"-w", "X0:2=1,1"}, "cannot be written"},
        {{"-r", "D0:foo"}, "neither a count nor a format"},
        {{"-r", "M0:hex"}, "M is a bit area"},
        {{"-r", "32CV200:float32"}, "counters are integers"},
        {{"-r", "D7999:float32"}, "range:0~7999"},
        {{"-r", "D0", "--format", "oct"}, "--format: 'oct' is not one of signed"},
        {{"-r", "D0", "--word-order", "middle"}, "--word-order"},
        {{"-r", "D0", "--poll", "0"}, "--poll"},
        {{"-r", "D0", "--json", "--ndjson"}, "cannot go with --json"},
        {{"-r", "D0", "--baud", "9600", "-b", "19200"}, "--baud given more than once"},
        {{"-r", "D0", "-p", "/dev/null", "--port", "/dev/null"}, "--port given more than once"},
        {{"-r", "D0", "--log", "a.csv", "--log", "b.csv"}, "--log given more than once"},
        {{"-r", "D0", "--log"}, "--log needs a value"},
        {{"-r"}, "-r needs a value"},
    };
    expectUsageErrors(cases, [](const std::vector<std::string>& args) { return qenhost(args); });
}

TEST(Usage, OptionsThatDoNothingTogetherAreWarnedAbout)
{
    struct Case {
        std::vector<std::string> args;
        const char* warning; // null: no warning at all
    };
    // The last two cases are counterparts of the first two: the same option is given where it has
    // an effect, a 32-bit value for the word order and --watch for the interval, and must pass
    // without a warning. All five runs end with status 0.
    const Case cases[] = {
        {{"-r", "D0", "--interval", "100"}, "--interval sets the redraw of --watch"},
        {{"-r", "D0", "--word-order", "high-first"}, "--word-order does nothing"},
        {{"-w", "D0=1", "--poll", "100"}, "--poll does nothing without --read"},
        {{"-r", "D0:2:int32", "--word-order", "high-first"}, nullptr},
        {{"-r", "D0", "--interval", "100", "--watch", "--cycles", "1"}, nullptr},
    };
    for (const Case& c : cases) {
        // The third argument is the option under test in each case, so a new case needs it in that
        // place.
        SCOPED_TRACE(c.args[2]);
        const Outcome r = qenhost(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.warning != nullptr)
            EXPECT_NE(r.err.find(std::string("qenhost: warning: ") + c.warning), std::string::npos)
                << r.err;
        else
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
}

TEST(Usage, VersionAndQuiet)
{
    const Outcome v = qenhost({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(std::regex_match(v.out, std::regex("qenhost \\d+\\.\\d+\\.\\d+\n"))) << v.out;

    const Outcome q = qenhost({"-r", "D0", "-w", "D0=7", "--quiet"});
    EXPECT_EQ(q.status, 0) << q.err;
    // The expression must match the whole output, so nothing but the value line may be printed.
    // The 7 also shows that the write is done before the read of the same register.
    EXPECT_TRUE(std::regex_match(q.out, std::regex("D0 +7\n"))) << q.out;
}

TEST(Statistics, TheLinesLimitIsShownOnlyForAPacedLine)
{
    qen_test::ChildProcess plc;
    std::string ready;
    ASSERT_TRUE(plc.start({kPlcsim, "--listen", "127.0.0.1:0"}) && plc.readLine(&ready));
    // rfind from position 0 tests the prefix; without it, the cut on the next line could take a
    // wrong piece of the text for the address.
    ASSERT_EQ(ready.rfind("listening ", 0), 0u) << ready;
    const std::string port = "tcp://" + ready.substr(std::string("listening ").size());
    struct Case {
        std::vector<std::string> args;
        bool limit;
    };
    // A TCP line has no speed of its own, so a limit can be worked out only when -b names one.
    const Case cases[] = {
        {{"-p", port, "-r", "D0"}, false},
        {{"-p", port, "-r", "D0", "-b", "19200"}, true},
        {{"-r", "D0"}, true}, // the built-in simulator runs at --baud
    };
    for (const Case& c : cases) {
        // The built-in case has just two arguments and no port to show, hence the check of the
        // size.
        SCOPED_TRACE(c.args.size() > 2 ? c.args[1] + " " + c.args.back() : "built-in");
        const Outcome text = qenhost(c.args);
        ASSERT_EQ(text.status, 0) << text.err;
        // Compares presence with expectation, so the text is required where a limit applies and
        // forbidden where it does not.
        EXPECT_EQ(text.out.find("the line carries") != std::string::npos, c.limit) << text.out;
        std::vector<std::string> json = c.args;
        json.push_back("--json");
        const Outcome j = qenhost(json);
        ASSERT_EQ(j.status, 0) << j.err;
        const QJsonValue limit = j.json.value(QStringLiteral("statistics"))
                                     .toObject()
                                     .value(QStringLiteral("wire_limit"));
        EXPECT_EQ(limit.isDouble(), c.limit);
        // The key must be there with the value null. A missing key would give an undefined value,
        // for which isNull() is false, and the test would fail.
        EXPECT_EQ(limit.isNull(), !c.limit);
    }
    plc.terminate();
}

TEST(Output, WatchWithTraceOnOneTerminalKeepsTheTableInPlace)
{
    // Table and trace share one terminal: the trace must come as lines
    // painted below the table, never printed between the redraws.
    qen_test::ChildProcess p;
    // With 100 ms between redraws, one second gives time for about ten, far more than the two that
    // are required at the end.
    ASSERT_TRUE(p.startOnTerminal(
        {kQenhost, "-r", "D100", "--watch", "--trace", "--duration", "1", "--interval", "100"}, 40,
        120));
    EXPECT_EQ(p.wait(), 0) << p.out();
    // The terminal turns a newline into carriage return and newline; without the returns, the
    // lines can be compared as they were written.
    std::string out;
    for (char c : p.out())
        if (c != '\r')
            out += c;
    // Up to the end of the last redraw (the cursor is shown again).
    const size_t end = out.rfind("\x1b[?25h");
    ASSERT_NE(end, std::string::npos) << out;
    // Matches cursor movements, erasures and mode switches, so that what is left of a piece is its
    // visible text.
    const std::regex control("\x1b\\[[0-9;?]*[A-Za-z]");
    std::vector<std::string> painted; // each line drawn after a line-clear
    size_t pos = out.find("\x1b[2K");
    ASSERT_NE(pos, std::string::npos) << out;
    // Nothing visible may come before the first line-clear, or it would have been printed outside
    // the table's own drawing.
    EXPECT_TRUE(std::regex_replace(out.substr(0, pos), control, "").empty()) << out;
    while (pos < end) {
        // The 4 is the length of the line-clear sequence: escape, '[', '2' and 'K'. After the last
        // one find returns npos, the largest value, and min then takes the end of the last redraw.
        const size_t next = std::min(out.find("\x1b[2K", pos + 4), end);
        const std::string chunk =
            std::regex_replace(out.substr(pos + 4, next - pos - 4), control, "");
        // One painted line: its text and its newline, nothing printed after it.
        ASSERT_FALSE(chunk.empty());
        // The first newline must be the last character. Trace text printed directly between two
        // redraws would add a second newline, or characters after the first.
        EXPECT_EQ(chunk.find('\n'), chunk.size() - 1) << chunk;
        painted.push_back(chunk.substr(0, chunk.size() - 1));
        pos = next;
    }
    int tables = 0, traceBelow = 0;
    bool inTable = false;
    for (const std::string& line : painted) {
        // The table's heading line marks the start of a redraw; rfind with position 0 accepts it
        // only at the beginning of a line.
        if (line.rfind("qenhost  ", 0) == 0) {
            ++tables;
            inTable = true;
        } else if (line.find("-> <STX>E00 40C8 02<ETX>E9") != std::string::npos) {
            // The flag stays set once a heading was seen, so this requires that no trace line
            // comes before the first table. The E9 in the frame is the low byte of the sum of the
            // characters after STX up to and including ETX, 0x1E9.
            EXPECT_TRUE(inTable) << line;
            ++traceBelow;
        }
    }
    EXPECT_GE(tables, 2) << out;
    EXPECT_GE(traceBelow, 1) << out;
}

TEST(Output, AReaderThatGoesAwayEndsTheRunAtOnce)
{
    // Each run would go on for thirty seconds, or 200 cycles, into nobody.
    const std::string q = "'" + qen_test::shellProgram(kQenhost) + "'";
    struct Case {
        const char* what;
        std::string command;
        const char* error;
    };
    const char* const gone = "qenhost: standard output could not be written (its reader went "
                             "away): the run ends";
    // The first three lose their reader when head exits after one line, so the failure shows at a
    // later write. The last starts with standard output already closed and has a message of its
    // own.
    const Case cases[] = {
        {"ndjson watch into head", q + " -r D0 --ndjson --watch --duration 30 | head -1", gone},
        {"ndjson cycles into head", q + " -r D0 --ndjson --cycles 200 | head -1", gone},
        {"watch table into head", q + " -r D0 --watch --interval 20 --duration 30 | head -1", gone},
        // Closed from the start: its number must not go to the line.
        {"closed output", q + " -r D0 --watch --duration 30 >&-",
         "qenhost: standard output is closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // PIPESTATUS[0] is the status of qenhost; plain $? would be that of head. The echo goes to
        // standard error because the test looks for the status and the message in the same text.
        const Outcome r = run("/bin/bash", {"--norc", "--noprofile", "-c",
                                            c.command + "; echo \"status ${PIPESTATUS[0]}\" >&2"});
        EXPECT_NE(r.err.find("status 1"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // Far below the thirty seconds of the watch runs, so a run that merely reached its own end
        // would fail here.
        EXPECT_LT(r.seconds, 4.0 * qen_test::timeScale());
    }
}

// What bash offers after the words typed, through the file installed under
// the tool's name: the gateway and the panel share one.
std::vector<std::string> complete(const std::string& tool, const std::string& program,
                                  const std::vector<std::string>& words)
{
    const bool shared = tool == "qengate" || tool == "qenpanel";
    const std::string file = shared ? "fromHelp" : tool;
    // The names follow from the files: a tool with its own file has a function with an underscore
    // before its name, while the two that share a file share one function as well.
    const std::string function = shared ? "_qen_from_help" : "_" + tool;
    // The variables that bash would set when the Tab key is pressed are filled in by hand. The
    // words are put between single quotes, so none of them may contain one.
    std::string script = "source '" + kCompletions + "/" + file + ".bash'; COMP_WORDS=('" +
                         qen_test::shellProgram(program) + "'";
    for (const std::string& w : words)
        script += " '" + w + "'";
    // Word 0 is the program, so the number of typed words is the index of the last, the one being
    // completed. For "--format" and "" it is 2, and the empty word asks for all values. With no
    // offers printf still prints one empty line, which comes back as a single empty string.
    script += "); COMP_CWORD=" + std::to_string(words.size()) + "; " + function +
              "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const Outcome r = run("/bin/bash", {"--norc", "--noprofile", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    return lines(r.out);
}

bool offers(const std::vector<std::string>& got, const std::string& word)
{
    return std::find(got.begin(), got.end(), word) != got.end();
}

TEST(Completion, OptionsAndTheirValuesForEachTool)
{
    struct Case {
        const char* tool;
        std::vector<std::string> words;
        std::vector<std::string> offered;
        std::vector<std::string> notOffered;
    };
    // The last word is the one to complete, and the word before it decides whether option names or
    // values are due. The words not offered check the filter: "e" after --parity must leave out
    // "none", and a place for a value must not offer options.
    const Case cases[] = {
        {"qenhost", {"--wo"}, {"--word-order"}, {"--write"}},
        {"qenhost", {"-"}, {"--read", "-r", "-p", "--ndjson", "--version"}, {"--load", "--count"}},
        {"qenhost", {"--format", ""}, {"signed", "float32", "bin"}, {"--read"}},
        {"qenhost", {"-r", "D0", "--parity", "e"}, {"even"}, {"none"}},
        {"qenhost", {"--word-order", "h"}, {"high-first"}, {"low-first"}},
        {"qenhost", {"--log-level", "e"}, {"error"}, {"warning"}},
        {"plcsim", {"--"}, {"--pty", "--listen", "--fault", "--dump", "--turnaround"}, {}},
        {"plcsim", {"--fault", ""}, {"noreply=", "checksum=", "garbage="}, {"may="}},
        {"plcsim", {"--fail-kind", "tr"}, {"truncate"}, {"nak"}},
        {"qengate", {"--no-m"}, {"--no-mqtt", "--no-modbus"}, {"--mqtt-host"}},
        {"qengate", {"--port", "s"}, {"sim"}, {"tcp://"}},
        {"qengate", {"--log-level", "w"}, {"warning"}, {"error", "--log-level"}},
        {"qenpanel", {"--log"}, {"--log-level"}, {"--lang"}},
        {"qenpanel", {"--log-level", ""}, {"error", "notice", "debug"}, {"--log-level"}},
        {"qenpanel", {"--pro"}, {"--project"}, {"--port"}},
        {"qenpanel", {"--lang", ""}, {"en", "zh"}, {"--lang"}},
        {"qenpanel", {"--port", ""}, {"tcp://"}, {"sim"}},
    };
    const std::map<std::string, std::string> programs = {{"qenhost", kQenhost},
                                                         {"plcsim", kPlcsim},
                                                         {"qengate", QENGATE_PATH},
                                                         {"qenpanel", QENPANEL_PATH}};
    for (const Case& c : cases) {
        // at() throws for a tool without an entry in the map, so a new tool needs one there as
        // well as its cases.
        const std::string program = programs.at(c.tool);
        const std::vector<std::string> got = complete(c.tool, program, c.words);
        SCOPED_TRACE(std::string(c.tool) + " " + c.words.back());
        for (const std::string& w : c.offered)
            EXPECT_TRUE(offers(got, w)) << w;
        for (const std::string& w : c.notOffered)
            EXPECT_FALSE(offers(got, w)) << w;
    }
}

} // namespace
