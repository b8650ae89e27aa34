/*
 * Tests the phone store from the inside out: first the text form and the device list on plain
 * values, then the file that uses both. The file tests share a fixture with a scratch directory,
 * where the store and the protection key lie in separate folders. They look at the pairing key in
 * two forms, as load() returns it and as it stands in the raw text. Load results are told apart by
 * their read status, because an empty store alone does not say whether a file was absent, broken
 * or unreadable.
 */
#include "zv-phone/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "zv-phone/auth.h"

namespace zv::phone {
namespace {

namespace fs = std::filesystem;
// Has to stay well formed and non-empty: one test expects it back from a plain file, and another
// searches the saved text for it.
const std::string kStoreKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(PhoneStoreFormat, ReadsStrictlyAndWholly) {
    // No store means the whole text is refused; a bad member never leaves a partly filled result.
    struct Case {
        const char* name;
        std::string text;
        std::optional<Store> store;
    };
    // Device values stand in the order name, lastMs, count, and absent ones become "", 0 and 0. A
    // count of 4294967296 is one past the 32-bit maximum and must be refused, not wrapped to 0.
    // 1e2 is refused although it equals 100, so the notation matters too. Repeated members fail
    // even when both values agree.
    const Case kCases[] = {
        {"empty object", "{}", Store{}},
        {"only a key", R"({"key":"abc"})", Store{"abc", {}}},
        {"white space around", " \r\n\t{}\n ", Store{}},
        {"device without count", R"({"devices":[{"name":"a","lastMs":5}]})",
         Store{"", {{"a", 5, 0}}}},
        {"device without name", R"({"devices":[{"count":2}]})", Store{"", {{"", 0, 2}}}},
        {"negative lastMs", R"({"devices":[{"lastMs":-5}]})", Store{"", {{"", -5, 0}}}},
        {"largest count", R"({"devices":[{"count":4294967295}]})",
         Store{"", {{"", 0, 4294967295u}}}},
        {"unknown members skipped", R"({"x":{"y":[1,2.5,null]},"devices":[{"z":true}],"key":"k"})",
         Store{"k", {{"", 0, 0}}}},
        {"count -1", R"({"devices":[{"count":-1}]})", std::nullopt},
        {"count 4294967296", R"({"devices":[{"count":4294967296}]})", std::nullopt},
        {"count 1.5", R"({"devices":[{"count":1.5}]})", std::nullopt},
        {"count 1e2", R"({"devices":[{"count":1e2}]})", std::nullopt},
        {"lastMs beyond 64 bits", R"({"devices":[{"lastMs":9223372036854775808}]})", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"key twice", R"({"key":"a","key":"a"})", std::nullopt},
        {"name twice in a device", R"({"devices":[{"name":"a","name":"b"}]})", std::nullopt},
        {"null key", R"({"key":null})", std::nullopt},
        {"devices not an array", R"({"devices":{}})", std::nullopt},
        {"device not an object", R"({"devices":[1]})", std::nullopt},
        {"trailing characters", "{} x", std::nullopt},
        {"top level array", R"(["k",[]])", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_phone_store(c.text), c.store);
    }
}

TEST(PhoneStoreFormat, WritesTheFileFormByteForByte) {
    EXPECT_EQ(serialize_phone_store({}), "{\n  \"key\": \"\",\n  \"devices\": []\n}");
    // The quote in the key has to come out escaped, while the two UTF-8 bytes of the accented
    // letter pass through unchanged.
    const Store store{"k\"1", {{"Pixel \xc3\xa9", -1, 3}, {"b", 2, 0}}};
    EXPECT_EQ(
        serialize_phone_store(store),
        "{\n  \"key\": \"k\\\"1\",\n  \"devices\": [\n    {\n      \"name\": \"Pixel \xc3\xa9\",\n"
        "      \"lastMs\": -1,\n      \"count\": 3\n    },\n    {\n      \"name\": \"b\",\n"
        "      \"lastMs\": 2,\n      \"count\": 0\n    }\n  ]\n}");
    EXPECT_EQ(parse_phone_store(*serialize_phone_store(store)), store);
}

TEST(PhoneDevices, RecordingKeepsTheTwentyNewestInAStableOrder) {
    Store store;
    // Times run from 100 to 120, so d0 is the one entry over the limit and d1, at 101, becomes the
    // last.
    for (int i = 0; i < 21; ++i) record_device(store, fmt::format("d{}", i), 100 + i);
    ASSERT_EQ(store.devices.size(), 20u);
    EXPECT_EQ(store.devices.front().name, "d20");
    EXPECT_EQ(store.devices.back().name, "d1") << "the oldest one is dropped";

    Store same;
    // With equal times the order of recording decides, so a later device goes behind the earlier
    // ones.
    record_device(same, "Phone", 5);
    record_device(same, "phone", 5);
    record_device(same, "Other", 5);
    ASSERT_EQ(same.devices.size(), 3u) << "names differing in case are two devices";
    EXPECT_EQ(same.devices[0].name, "Phone");
    EXPECT_EQ(same.devices[1].name, "phone");
    EXPECT_EQ(same.devices[2].name, "Other");

    // A count at its maximum stays there instead of wrapping to 0, while the time still moves from
    // 1 to 9.
    Store full{"", {{"a", 1, 4294967295u}}};
    record_device(full, "a", 9);
    EXPECT_EQ(full.devices[0], (Device{"a", 9, 4294967295u}));

    Store loaded;
    // Filled directly, this list is over the limit and runs oldest first. Recording x3 must repair
    // all of it: x3 goes to time 1000 and count 2, x29 follows, and the entries down to x11 make
    // up the 20.
    for (int i = 0; i < 30; ++i) loaded.devices.push_back({fmt::format("x{}", i), i, 1});
    record_device(loaded, "x3", 1000);
    ASSERT_EQ(loaded.devices.size(), 20u);
    EXPECT_EQ(loaded.devices[0], (Device{"x3", 1000, 2}));
    EXPECT_EQ(loaded.devices[1].name, "x29");
}

TEST(PairingKeys, AreFreshWellFormedKeys) {
    auto a = make_pairing_key(), b = make_pairing_key();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(is_valid_pairing_key(*a));
    EXPECT_NE(*a, *b);
}

class PhoneStoreFileTest : public ::testing::Test {
protected:
    // Must be declared before the store file, whose initializer builds its paths from this
    // directory. Neither subfolder is created here, so saving has to make them.
    zv::test::ScratchDir dir;
    fs::path library() const { return dir.path() / "data" / "library"; }
    fs::path key_file() const { return dir.path() / "private" / "protect.key"; }
    PhoneStoreFile file{library(), KeyProtector(key_file())};
};

TEST_F(PhoneStoreFileTest, KeepsTheKeyProtectedOnDiskAndReadsItBack) {
    EXPECT_EQ(file.path(), dir.path() / "data" / "phone.json");
    EXPECT_EQ(file.load().read, StoreRead::Missing);
    const Store store{kStoreKey, {{"Pixel", 7, 1}}};
    ASSERT_TRUE(file.save(store));
    const std::string on_disk = zv::test::read_text(file.path());
    EXPECT_EQ(on_disk.find(kStoreKey), std::string::npos) << "the plain key is not in the file";
    // Parsing the raw text goes around the key protector and shows the key as stored. That form
    // must not pass as a pairing key, or it could be mistaken for a plain one.
    const auto stored = parse_phone_store(on_disk);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->key.starts_with(kProtectedPrefix));
    EXPECT_FALSE(is_valid_pairing_key(stored->key));
    const LoadedStore back = file.load();
    EXPECT_EQ(back.read, StoreRead::Read);
    EXPECT_EQ(back.store, store);
    // Only the user may read the protection key.
    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key_file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An empty key is written as it is.
    ASSERT_TRUE(file.save(Store{}));
    EXPECT_EQ(zv::test::read_text(file.path()), "{\n  \"key\": \"\",\n  \"devices\": []\n}");
}

TEST_F(PhoneStoreFileTest, TellsPlainForeignMalformedAndUnreadableFilesApart) {
    // The next write does not go through save(), so the folder has to exist already.
    fs::create_directories(file.path().parent_path());
    zv::test::write_file(file.path(), fmt::format(R"({{"key":"{}"}})", kStoreKey));
    EXPECT_EQ(file.load().store.key, kStoreKey) << "a plain well-formed key is taken as it stands";

    // Protected under another account's protection key: no key.
    PhoneStoreFile other(library(), KeyProtector(dir.path() / "elsewhere" / "protect.key"));
    // Both objects share the library path and so the same store file, but not the protection key.
    // The text still parses, so the devices survive and only the pairing key comes back empty.
    ASSERT_TRUE(other.save(Store{kStoreKey, {{"a", 1, 1}}}));
    const LoadedStore foreign = file.load();
    EXPECT_EQ(foreign.read, StoreRead::Read);
    EXPECT_EQ(foreign.store.key, "");
    EXPECT_EQ(foreign.store.devices.size(), 1u);

    zv::test::write_file(file.path(), R"({"key":"a","key":"b"})");
    EXPECT_EQ(file.load().read, StoreRead::Malformed);
    EXPECT_EQ(file.load().store, Store{});

    fs::remove(file.path());
    // A directory in the file's place exists but cannot be read as a file, whatever rights the
    // test runs with.
    fs::create_directories(file.path());
    EXPECT_EQ(file.load().read, StoreRead::Unreadable);
    bool called = false;
    // The callback runs and asks for a save by returning true, yet update() must refuse and leave
    // the directory alone.
    EXPECT_FALSE(file.update([&](LoadedStore& s) {
        called = true;
        s.store.key = kStoreKey;
        return true;
    })) << "what cannot be read is not replaced";
    EXPECT_TRUE(called);
    EXPECT_TRUE(fs::is_directory(file.path()));
}

// Each update reads, changes and rewrites the store as one step. If two overlapped, the later
// write would undo the earlier one and some phone would end below 10.
TEST_F(PhoneStoreFileTest, UpdatesFromManyThreadsAllCount) {
    ASSERT_TRUE(file.save(Store{kStoreKey, {}}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is copied, since the loop variable changes while the threads run.
        threads.emplace_back([this, t] {
            for (int i = 0; i < 10; ++i) {
                (void)file.update([&](LoadedStore& s) {
                    record_device(s.store, fmt::format("phone{}", t), 1000 + i);
                    return true;
                });
            }
        });
    }
    // Joining comes before the load so that all 60 updates are in the file.
    for (auto& th : threads) th.join();
    const LoadedStore after = file.load();
    EXPECT_EQ(after.store.key, kStoreKey);
    ASSERT_EQ(after.store.devices.size(), 6u);
    for (const Device& d : after.store.devices) EXPECT_EQ(d.count, 10u) << d.name;
}

}  // namespace
}  // namespace zv::phone
