// The header for hosts that load by name: each pointer type is the entry
// point's own signature, and its name list is what the library exports.
// SPDX-License-Identifier: MIT
#include "Func_GetOrSetData.h"
#include "Func_Initi.h"
#include "Func_Write.h"
#include "Morlisk_Qen.h"
#include "hostEntryPoints.h"
#include "hostInterface.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <set>
#include <string>
#include <type_traits>

// A host casting a dlsym result to one of these types calls the function
// with exactly the parameters the library was built with.
static_assert(std::is_same_v<SetComInfoFn, decltype(&SetComInfo)>);
static_assert(std::is_same_v<FlashLocalRegisterFn, decltype(&FlashLocalRegister)>);
static_assert(std::is_same_v<RegistCallBackFuncIntfFn, decltype(&RegistCallBackFuncIntf)>);
static_assert(std::is_same_v<ComCommunicationFn, decltype(&ComCommunication)>);
static_assert(std::is_same_v<DataComFn, decltype(&DataCom)>);
static_assert(std::is_same_v<AddListWriteVarFn, decltype(&AddListWriteVar)>);
static_assert(std::is_same_v<AddListReadVarFn, decltype(&AddListReadVar)>);
static_assert(std::is_same_v<AddListOnceReadVarFn, decltype(&AddListOnceReadVar)>);
static_assert(std::is_same_v<AddListWordBitWriteVarFn, decltype(&AddListWordBitWriteVar)>);
static_assert(std::is_same_v<ReCreatReadVarListFn, decltype(&ReCreatReadVarList)>);
static_assert(std::is_same_v<GetRegisterDataFn, decltype(&GetRegisterData)>);
static_assert(std::is_same_v<SetRegisterDataFn, decltype(&SetRegisterData)>);
static_assert(std::is_same_v<AddrStringToIntFn, decltype(&AddrStringToInt)>);
static_assert(std::is_same_v<CheckAddrCorrectFn, decltype(&CheckAddrCorrect)>);
static_assert(std::is_same_v<AddrMutilCopyFn, decltype(&AddrMutilCopy)>);

namespace
{

std::set<std::string> headerNames()
{
    return std::set<std::string>(std::begin(kMorliskQenEntryPoints),
                                 std::end(kMorliskQenEntryPoints));
}

// The "plain" entries of the export list.
std::set<std::string> exportListPlainNames()
{
    std::set<std::string> names;
    std::ifstream in(QEN_EXPORT_LIST);
    std::string line;
    const std::string plain = "plain ";
    while (std::getline(in, line)) {
        if (line.rfind(plain, 0) == 0)
            names.insert(line.substr(plain.size()));
    }
    return names;
}

} // namespace

TEST(EntryPointHeader, NamesAreExactlyThePlainExports)
{
    const std::set<std::string> listed = exportListPlainNames();
    ASSERT_FALSE(listed.empty()) << "cannot read " << QEN_EXPORT_LIST;
    EXPECT_EQ(headerNames(), listed);
    EXPECT_EQ(headerNames().size(), std::size(kMorliskQenEntryPoints)) << "a name is listed twice";
}

TEST(EntryPointHeader, EveryNameResolvesInTheSharedLibrary)
{
    void* lib = dlopen(QEN_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Under the header's version node: a host of this Qt resolves exactly so.
    for (const char* name : kMorliskQenEntryPoints)
        EXPECT_NE(dlvsym(lib, name, MORLISK_QEN_VERSION_NODE), nullptr)
            << name << ": " << dlerror();
    dlclose(lib);
}
