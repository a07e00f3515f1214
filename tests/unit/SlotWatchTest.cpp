// The watch over the module's slots, on a thread of its own as on the token worker, with short
// turns: what it learns of a module, and that it stops when told.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/Json.h"
#include "support/MockModule.h"
#include "support/SoftHsmToken.h"
#include "support/TempWorkDir.h"
#include "token/Pkcs11Module.h"
#include "token/SlotWatch.h"
#include "token/StopSignal.h"

namespace {

using std::chrono::milliseconds;

class SlotWatchTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(module.Load(MockModule::Path()).success); }
    void Configure(const char* slotEvents, const char* newTokens, const Json& slots) {
        mock.Configure(
            Json{{"slots", slots}, {"slot_events", slotEvents}, {"new_tokens", newTokens}});
    }
    static Json UsbToken(unsigned long id, bool in) {
        return {{"id", id}, {"token", in}, {"usb_token", true}};
    }
    std::future<bool> WaitForToken() {
        return std::async(std::launch::async, [this] { return watch.WaitForToken(module, stop); });
    }
    std::future<bool> WaitForRemoval(std::vector<CK_SLOT_ID> slots) {
        return std::async(std::launch::async,
                          [this, slots] { return watch.WaitForRemoval(module, slots, stop); });
    }
    // Waits, up to a limit, until the module has been asked `count` more times for fn.
    bool Asked(const std::string& fn, size_t count) {
        const size_t target = mock.CallsTo(fn).size() + count;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (mock.CallsTo(fn).size() < target) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(milliseconds(1));
        }
        return true;
    }
    static bool Done(std::future<bool>& result) {
        return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    size_t Initialised() { return mock.CallsTo("C_Initialize").size(); }
    void ExpectFinalised() {
        EXPECT_EQ(mock.CallsTo("C_Initialize").size(), mock.CallsTo("C_Finalize").size());
    }

    TempWorkDir dir;
    MockModule mock;
    Pkcs11Module module;
    // Ten turns to a round.
    SlotWatch watch{{milliseconds(5), milliseconds(50)}};
    StopSignal stop;
};

// A USB token's reader shown in C_GetSlotList, as OpenSC shows a new reader: the module sees
// new devices by itself, and is not started again for them, then or later.
TEST_F(SlotWatchTest, ModuleThatAddsSlotsByItselfIsNotStartedAgain) {
    Configure("unsupported", "at_once", Json::array({UsbToken(1, false)}));
    std::future<bool> first = WaitForToken();
    ASSERT_TRUE(Asked("C_GetSlotList", 3));
    mock.SetTokenPresent(1, true);
    ASSERT_TRUE(Done(first));
    EXPECT_TRUE(first.get());
    EXPECT_EQ(Initialised(), 1u);
    ExpectFinalised();

    mock.SetTokenPresent(1, false);
    std::future<bool> second = WaitForToken();
    // Some forty turns, four rounds, of three questions each.
    ASSERT_TRUE(Asked("C_GetSlotList", 120));
    mock.SetTokenPresent(1, true);
    ASSERT_TRUE(Done(second));
    EXPECT_TRUE(second.get());
    EXPECT_EQ(Initialised(), 2u) << "one C_Initialize for each wait, and no more";
    ExpectFinalised();
}

// SoftHSM's way: nothing new shows until the module is initialised again, which the watch does
// every round.
TEST_F(SlotWatchTest, ModuleThatShowsNewSlotsOnlyWhenInitialisedIsStartedAgain) {
    Configure("never", "at_initialize", Json::array({UsbToken(1, false)}));
    std::future<bool> result = WaitForToken();
    ASSERT_TRUE(Asked("C_WaitForSlotEvent", 2));
    mock.SetTokenPresent(1, true);
    ASSERT_TRUE(Done(result));
    EXPECT_TRUE(result.get());
    EXPECT_GE(Initialised(), 2u) << "found by a new C_Initialize";
    ExpectFinalised();
}

TEST_F(SlotWatchTest, StopEndsTheWaitAndFinalisesTheModule) {
    Configure("report", "at_once", Json::array({UsbToken(1, false)}));
    std::future<bool> result = WaitForToken();
    ASSERT_TRUE(Asked("C_WaitForSlotEvent", 1));
    stop.Stop();
    ASSERT_TRUE(Done(result));
    EXPECT_FALSE(result.get());
    ExpectFinalised();
}

// Only the watched tokens count: another one taken out is not the listed token going.
TEST_F(SlotWatchTest, RemovalIsOfAWatchedSlot) {
    Configure("report", "at_once",
              Json::array({{{"id", 1}, {"token", true}}, {{"id", 2}, {"token", true}}}));
    ASSERT_EQ(module.F_Initialize(nullptr), CKR_OK);
    std::future<bool> result = WaitForRemoval({1});
    mock.SetTokenPresent(2, false);
    // The event of slot 2, and the look it brings.
    ASSERT_TRUE(Asked("C_GetSlotList", 3));
    EXPECT_EQ(result.wait_for(milliseconds(0)), std::future_status::timeout);
    mock.SetTokenPresent(1, false);
    ASSERT_TRUE(Done(result));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(mock.CallsTo("C_Initialize").size(), 1u) << "the session's module stays as it is";
    ASSERT_EQ(module.F_Finalize(nullptr), CKR_OK);
}

// Why a module is started again even though it answers C_WaitForSlotEvent: SoftHSM answers
// CKR_NO_EVENT and adds the slot of a token made meanwhile by another process (its tools) only
// in a new C_Initialize.
TEST(SoftHsmSlots, NewTokenShowsOnlyAfterANewInitialize) {
    TempWorkDir dir;
    std::filesystem::create_directory(dir.Path() / "tokens");
    dir.Write("softhsm2.conf", "directories.tokendir = " + (dir.Path() / "tokens").string() +
                                   "\nobjectstore.backend = file\nlog.level = ERROR\n");
    const char* previous = std::getenv("SOFTHSM2_CONF");
    const std::string saved = previous ? previous : "";
    setenv("SOFTHSM2_CONF", (dir.Path() / "softhsm2.conf").c_str(), 1);
    [] {
        Pkcs11Library softhsm(SoftHsmToken::kModulePath);
        auto waitForEvent =
            reinterpret_cast<CK_C_WaitForSlotEvent>(softhsm.Symbol("C_WaitForSlotEvent"));
        auto slots = [&] {
            CK_ULONG count = 0;
            EXPECT_EQ(softhsm.C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
            return count;
        };
        ASSERT_EQ(softhsm.C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(slots(), 1u) << "the slot of the token to be made";
        ASSERT_EQ(std::system("softhsm2-util --init-token --free --label New --pin 1234 "
                              "--so-pin 123456 >/dev/null"),
                  0);
        CK_SLOT_ID slot = 0;
        EXPECT_EQ(waitForEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
        EXPECT_EQ(slots(), 1u);
        EXPECT_EQ(waitForEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        ASSERT_EQ(softhsm.C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(softhsm.C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(slots(), 2u);
        EXPECT_EQ(softhsm.C_Finalize(nullptr), CKR_OK);
    }();
    if (previous)
        setenv("SOFTHSM2_CONF", saved.c_str(), 1);
    else
        unsetenv("SOFTHSM2_CONF");
}

}  // namespace
