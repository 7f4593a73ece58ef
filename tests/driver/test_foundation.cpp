// The register areas (names, address maps, image arrays) and the three
// configuration entry points.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"
#include "imageSnapshot.h"
#include "loadedState.h"

#include "Func_DealData.h"
#include "Func_GetOrSetData.h"
#include "Func_Read.h"
#include "Func_Write.h"
#include "areaTable.h"
#include "driverState.h"

#include <QMutexLocker>

namespace
{

using Image = RegisterImage;

// The frame that builder queues for var, or "" when it queues none.
std::string frameOf(void (*build)(RW_VAR*), RW_VAR var)
{
    // Clearing first means entry 0 can only come from this builder; clearing again below keeps the
    // frame from leaking into the next call.
    PLC_driver.frameQueue.clear();
    build(&var);
    // The text is copied out before the second clear destroys the entry. Just the first frame is
    // looked at, so a builder that queued several would show one.
    const std::string frame =
        PLC_driver.frameQueue.isEmpty() ? std::string() : readable(PLC_driver.frameQueue[0].frame);
    PLC_driver.frameQueue.clear();
    return frame;
}

using AreaTest = DriverTest;

// One area's expected layout. elements counts array slots of elementSize bytes, while
// internalLimit counts addresses. A slot of a bit area holds eight addresses: M has 1000 one-byte
// slots, so 8 * 1000 = 8000 addresses, exactly its limit.
struct ArrayCase {
    const char* name;
    const void* array;
    int elements;
    size_t elementSize;
    int internalLimit;
};

TEST_F(AreaTest, EachAreaNameFindsItsImageArrayAndCapacity)
{
    Image& i = PLC_driver.image;
    const std::vector<ArrayCase> cases = {
        {"X", i.imageX, 33, 1, 256},    {"Y", i.imageY, 33, 1, 256},
        {"M", i.imageM, 1000, 1, 8000}, {"SM", i.imageSM, 40, 1, 256},
        {"S", i.imageS, 150, 1, 1000},  {"T", i.imageT, 40, 1, 256},
        {"C", i.imageC, 40, 1, 256},    {"D", i.imageD, 8000, 2, 8000},
        {"SD", i.imageSD, 256, 2, 256}, {"TV", i.imageTV, 256, 2, 256},
        {"CV", i.imageCV, 200, 2, 200}, {"32CV", i.image32CV, 56, 4, 56},
    };
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const qen::AreaInfo* area = qen::findArea(QString::fromLatin1(c.name));
        ASSERT_NE(area, nullptr);
        EXPECT_STREQ(area->name, c.name);
        // This compares addresses, not contents: two areas swapped in the table would still hold
        // equal zeros, but their arrays start at different places.
        EXPECT_EQ(qen::imageArray<unsigned char>(i, *area),
                  static_cast<const unsigned char*>(c.array));
        EXPECT_EQ(area->imageLength, c.elements);
        EXPECT_EQ(area->elementSize(), c.elementSize);
        EXPECT_EQ(area->internalLimit, c.internalLimit);
        // Every internal address below the limit lies inside the array.
        const int capacity = area->isBit() ? 8 * c.elements : c.elements;
        // The limit may be smaller than the array but not larger. X has 33 bytes, so 264 bits for
        // a limit of 256; D uses all of its 8000 words.
        EXPECT_LE(c.internalLimit, capacity);
    }
}

// One address followed through both mappings: to the PLC (read and force frame) and to the local
// image. start is the internal number, so X17, typed in octal, appears here as 15.
struct MapCase {
    const char* behaviour;
    const char* area;
    int start;
    int count;
    const char* readFrame;
    const char* forceFrame; // "": the area has no force frame
    void (*expect)(Image&); // after writing a 1 to the start element
};

TEST_F(AreaTest, TypedAddressesMapToTheirBlockByteForceBitAndImageElement)
{
    // The two digits after ETX are the low byte of the sum of the characters after STX, ETX
    // included. For E7 020E that is 0x45 + 0x37 + 0x30 + 0x32 + 0x30 + 0x45 + 0x03 = 0x156, hence
    // 56. A changed address needs a new sum. The force address is sent low byte first, so 020E
    // means 0x0E02.
    const std::vector<MapCase> cases = {
        {"X17 octal is internal 15: byte 0x0241, bit 7 of imageX byte 1", "X", 15, 1,
         "<STX>E00 0241 01<ETX>D0", "", [](Image& i) { i.imageX[1] = 0x80; }},
        {"SM8002 is internal 2: byte 0x01C0, force bit 0x0E02", "SM", 2, 1,
         "<STX>E00 01C0 01<ETX>DD", "<STX>E7 020E<ETX>56", [](Image& i) { i.imageSM[0] = 0x04; }},
        {"32CV201 is internal 1: byte 0x0C04, element 1 of image32CV", "32CV", 1, 2,
         "<STX>E00 0C04 04<ETX>E3", "", [](Image& i) { i.image32CV[1] = 1; }},
        {"M3072: the byte of Y0 to Y7 and the force bit of Y0, but imageM's bit", "M", 3072, 1,
         "<STX>E00 0180 01<ETX>D2", "<STX>E7 000C<ETX>52", [](Image& i) { i.imageM[384] = 1; }},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        resetDriver();
        SetComInfo(&info);
        const bool bits = qen::findArea(QString::fromLatin1(c.area))->isBit();
        // Bit and word areas have separate read builders, so the area's kind picks which one is
        // tested.
        EXPECT_EQ(frameOf(bits ? ReadBool : ReadAnalog, makeVar(c.area, c.start, c.count)),
                  readable(wire(c.readFrame)));
        // The force frame is checked for bit areas alone; the 32CV row's empty entry is not looked
        // at. For X the empty string is a real expectation: frameOf returns it when WriteRegister
        // queues nothing.
        if (bits) {
            EXPECT_EQ(frameOf(WriteRegister, makeVar(c.area, c.start, 1, bytes({1}))),
                      readable(wire(c.forceFrame)));
        }
        // The second reset gives a fresh image, and expected is that image plus the single change
        // the case makes.
        resetDriver();
        Image expected = PLC_driver.image;
        c.expect(expected);
        // A bit value takes one byte per address. The 32CV value is four bytes, low byte first, so
        // 1, 0, 0, 0 is the number 1; its count of 2 stands for two 16-bit words.
        RW_VAR one = makeVar(c.area, c.start, c.count, bits ? bytes({1}) : bytes({1, 0, 0, 0}));
        WriteDataToLocal(&one);
        expectImage(expected);
    }
}

// An M number and the area whose address 0 it shares. The read address is the M number divided by
// 8 and the force address is the M number itself: 3584 / 8 = 448 = 0x01C0, and 3584 = 0x0E00, sent
// as 000E.
struct AliasCase {
    int mStart;
    const char* area;
    const char* readFrame;
    const char* forceFrame; // "": that area has no force frame
};

TEST_F(AreaTest, MNumbersFrom3072ReachTheAddressesOfTheOtherBitAreas)
{
    const std::vector<AliasCase> cases = {
        {3072, "Y", "<STX>E00 0180 01<ETX>D2", "<STX>E7 000C<ETX>52"},
        {3584, "SM", "<STX>E00 01C0 01<ETX>DD", "<STX>E7 000E<ETX>54"},
        {3840, "C", "<STX>E00 01E0 01<ETX>DF", "<STX>E7 000F<ETX>55"},
        {4096, "T", "<STX>E00 0200 01<ETX>CB", "<STX>E7 0010<ETX>40"},
        {4608, "X", "<STX>E00 0240 01<ETX>CF", ""},
        {5120, "S", "<STX>E00 0280 01<ETX>D3", "<STX>E7 0014<ETX>44"},
    };
    for (const AliasCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "M" << c.mStart << " and " << c.area << "0");
        const std::string read = readable(wire(c.readFrame));
        EXPECT_EQ(frameOf(ReadRegister, makeVar("M", c.mStart, 1)), read);
        EXPECT_EQ(frameOf(ReadRegister, makeVar(c.area, 0, 1)), read);
        // Both names must give the same frame as the table, not merely the same as each other. The
        // X row has its read frame compared and nothing more.
        if (*c.forceFrame != '\0') {
            const std::string force = readable(wire(c.forceFrame));
            EXPECT_EQ(frameOf(WriteRegister, makeVar("M", c.mStart, 1, bytes({1}))), force);
            EXPECT_EQ(frameOf(WriteRegister, makeVar(c.area, 0, 1, bytes({1}))), force);
        }
    }
}

TEST_F(AreaTest, NamesInOtherCaseOrWithANumberMatchNoArea)
{
    std::vector<QString> names;
    for (const char* name : {"x",     "y",  "m",  "sm", "Sm",   "sM",   "s",  "t",    "c",
                             "d",     "sd", "tv", "Cv", "32cv", "32Cv", "X0", "D100", "M3072",
                             "32CV1", "D ", " D", "32", "CV32", "DD",   ""})
        names.push_back(QString::fromLatin1(name));
    // A NUL after a valid name is a character like any other.
    names.push_back(QString::fromLatin1("D\0", 2));
    // The explicit length keeps the NUL in the string; without it fromLatin1 would stop there and
    // yield the valid name SM.
    names.push_back(QString::fromLatin1("SM\0", 3));
    names.push_back(QString::fromLatin1("Y\0\0", 3));
    for (const QString& text : names) {
        SCOPED_TRACE(text.toUtf8().replace('\0', "<NUL>").toStdString());
        EXPECT_EQ(qen::findArea(text), nullptr);

        resetDriver();
        SetComInfo(&info);
        // A non-zero pattern makes a stray store of zeros visible as well.
        fillImage(0x5A);
        const Image before = PLC_driver.image;
        // The name is assigned as a QString afterwards, so that embedded NULs reach the driver
        // intact.
        RW_VAR var = makeVar("", 0, 1, bytes({1, 1}));
        var.areaName = text;
        ReadRegister(&var);
        WriteRegister(&var);
        WriteDataToLocal(&var);
        EXPECT_TRUE(PLC_driver.frameQueue.isEmpty());
        expectImage(before);
        QString area = text;
        QByteArray values;
        GetRegisterData(area, 0, 0, &values, 1);
        EXPECT_TRUE(values.isEmpty());

        // A reply to a frame whose copy names no area stores nothing.
        RW_VAR d = makeVar("D", 0, 1);
        // ReadRegister queues nothing for an unknown name, so a valid D read is queued first and
        // its copy renamed. The reply's checksum is right (0x33 + 0x34 + 0x31 + 0x32 + 0x03 =
        // 0xCD), which leaves the name as the reason that nothing is stored.
        ReadRegister(&d);
        PLC_driver.frameQueue[0].var.areaName = text;
        QByteArray reply = wire("<STX>3412<ETX>CD");
        {
            // SaveToLocalDataErea is called here with the image lock already held by its caller.
            QMutexLocker lock(&PLC_driver.imageMutex);
            SaveToLocalDataErea(&reply);
        }
        expectImage(before);
    }
}

using EntryPointTest = DriverTest;

TEST_F(EntryPointTest, SetComInfoClearsTheTwoHostCountersAndNothingElse)
{
    ComInfo record;
    // The record is viewed as 32-bit words, each given a value of its own, so a change to any
    // field shows up, including fields this test does not name.
    int32_t* words = reinterpret_cast<int32_t*>(&record);
    const int n = static_cast<int>(sizeof record / sizeof(int32_t));
    for (int k = 0; k < n; ++k)
        words[k] = 1000 + k;
    record.hostCounter1 = 7;
    record.hostCounter2 = 7;
    record.retryCount = 3;
    ComInfo expected = record;
    expected.hostCounter1 = 0;
    expected.hostCounter2 = 0;

    SetComInfo(&record);
    // The driver keeps the host's pointer rather than a copy, so the counters are cleared in the
    // host's own record and that record has to outlive its use.
    EXPECT_EQ(PLC_driver.comInfo, &record);
    EXPECT_EQ(record.hostCounter1, 0);
    EXPECT_EQ(record.hostCounter2, 0);
    EXPECT_EQ(record.retryCount, 3);
    const int32_t* want = reinterpret_cast<const int32_t*>(&expected);
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(words[k], want[k]) << "word " << k;

    // A later call replaces the record and leaves the first one alone.
    ComInfo second = record;
    second.hostCounter1 = 5;
    SetComInfo(&second);
    EXPECT_EQ(PLC_driver.comInfo, &second);
    EXPECT_EQ(second.hostCounter1, 0);
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(words[k], want[k]) << "word " << k;
}

TEST_F(EntryPointTest, FlashLocalRegisterStoresThreeWordsAndNothingElse)
{
    // The snapshot runs from comInfo to the end of the object, so the three flash words must be
    // declared before comInfo; moved behind it, they would fail the comparison. Containers are
    // compared by their own bytes, not by the elements they point to.
    const auto* rest = reinterpret_cast<const unsigned char*>(&PLC_driver.comInfo);
    const auto* end = reinterpret_cast<const unsigned char*>(&PLC_driver) + sizeof(Morlisk_Qen);
    const std::vector<unsigned char> before(rest, end);

    FlashLocalRegister(1, 2, 3);
    EXPECT_EQ(PLC_driver.flashParam1, 1);
    EXPECT_EQ(PLC_driver.flashParam2, 2);
    EXPECT_EQ(PLC_driver.flashParam3, 3);
    EXPECT_TRUE(std::vector<unsigned char>(rest, end) == before);

    // Negative, zero and largest values must come back unchanged, which rules out clamping or
    // treating zero as unset.
    FlashLocalRegister(-4, 0, INT32_MAX);
    EXPECT_EQ(PLC_driver.flashParam1, -4);
    EXPECT_EQ(PLC_driver.flashParam2, 0);
    EXPECT_EQ(PLC_driver.flashParam3, INT32_MAX);
    EXPECT_TRUE(std::vector<unsigned char>(rest, end) == before);
}

// One recorded callback call; the equality operator lets whole vectors of calls be compared.
struct Call {
    int arg, type, id, status;
    bool operator==(const Call& o) const
    {
        return arg == o.arg && type == o.type && id == o.id && status == o.status;
    }
};
// The callbacks are plain function pointers and cannot capture, so they record into these globals.
// A test that uses them has to clear them first.
std::vector<Call> firstCalls, secondCalls;
void first(int arg, int type, int id, int status)
{
    firstCalls.push_back({arg, type, id, status});
}
void second(int arg, int type, int id, int status)
{
    secondCalls.push_back({arg, type, id, status});
}

// Runs the one write job of var: its frame, then an acknowledgement.
void runWriteJob(RW_VAR var)
{
    AddListWriteVar(&var);
    Protocol* p = ComCommunication();
    // A fatal assertion returns from this helper alone; the calling test goes on to its own
    // checks.
    ASSERT_NE(p, nullptr);
    // D0 sits at byte address 0x4000, and the value goes out low byte first, so bytes 0x34, 0x12
    // appear as 3412. Only the first frameLen bytes count as the frame.
    EXPECT_EQ(readable(p->frame.left(p->frameLen)), readable(wire("<STX>E10 4000 02 3412<ETX>99")));
    QByteArray ack = wire("<ACK>");
    EXPECT_EQ(DataCom(&ack), 1);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}

TEST_F(EntryPointTest, ASecondCallbackRegistrationReplacesTheFirst)
{
    firstCalls.clear();
    secondCalls.clear();
    info.callbackArg = 99;
    const RW_VAR write = makeVar("D", 0, 1, bytes({0x34, 0x12}), 2, 7);

    RegistCallBackFuncIntf(first, 10);
    RegistCallBackFuncIntf(second, 20);
    EXPECT_EQ(PLC_driver.callbackParam, 20);
    runWriteJob(write);
    EXPECT_TRUE(firstCalls.empty());
    // The callback's first argument is callbackArg from the registered ComInfo, 99, and not the 20
    // passed at registration, which is just stored in callbackParam. Then come the request's type
    // 2 and id 7, and status 1 for an acknowledged write.
    EXPECT_TRUE(secondCalls == std::vector<Call>({{99, 2, 7, 1}}));

    RegistCallBackFuncIntf(first, 30);
    EXPECT_EQ(PLC_driver.callbackParam, 30);
    runWriteJob(write);
    EXPECT_TRUE(firstCalls == std::vector<Call>({{99, 2, 7, 1}}));
    // The count is still 1 from the first job: the replaced callback was not called again.
    EXPECT_EQ(secondCalls.size(), 1u);
}

// Every test, benchmark and fuzz input starts from the reset: a field it
// missed, or a finished request still waiting to be reported, would leak
// from one case into the next.
TEST_F(EntryPointTest, TheResetLeavesTheObjectAndTheStateBesideItAsLoadingDoes)
{
    firstCalls.clear();
    FlashLocalRegister(1, 2, 3);
    RegistCallBackFuncIntf(first, 10);
    RW_VAR write = makeVar("D", 0, 1, bytes({0x34, 0x12}), 2, 7);
    AddListWriteVar(&write);
    AddListWriteVar(&write);
    RW_VAR once = makeVar("D", 5, 2, QByteArray(), 3, 1);
    AddListOnceReadVar(&once);
    QList<Keyboard> keys{key("M", 0, 16)};
    ReCreatReadVarList(keys);
    ASSERT_NE(ComCommunication(), nullptr); // a write job in progress, its value in the image
    // These three are set by hand, to values a fresh driver would not have. finished lives in
    // qen::driverState, outside PLC_driver, so resetting the object alone would miss it.
    PLC_driver.commFailed.store(true);
    PLC_driver.lastFinishedVar = write;
    qen::driverState.finished = {2, 7, qen::FinishedWell};

    resetDriver();
    expectAsLoaded();

    // The request noted before the reset is never reported.
    SetComInfo(&info);
    // A callback has to be registered again, or the empty call list below would prove nothing.
    // ComCommunication then gets its chance to report the old request, and returns null as no work
    // is queued.
    RegistCallBackFuncIntf(first, 10);
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_TRUE(firstCalls.empty());
}

} // namespace
