// The simulated clipboard, registry, folders, shell operations, random bytes and element tree.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/sim/automation.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "platform/sim/folders.h"
#include "platform/sim/random.h"
#include "platform/sim/registry.h"
#include "platform/sim/shell_ops.h"

namespace zv::platform::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives an empty folder even when an earlier run stopped before its clean-up. The name is fixed,
// so each test needs its own, or one would delete the other's files.
std::filesystem::path fresh_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / ("zv-plat-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(SimClipboard, RecordsEveryTransactionWithFormatsAndBytes) {
    SimClipboard cb;
    const std::uint32_t png = cb.register_format("PNG");
    EXPECT_EQ(png, kClipboardFirstRegistered);
    EXPECT_EQ(cb.register_format("png"), png) << "names compare without case";
    EXPECT_NE(cb.register_format("HTML Format"), png);

    ASSERT_TRUE(cb.open());
    ASSERT_TRUE(cb.empty());
    // What is put between open and close forms one transaction, kept in the order of the puts.
    ASSERT_TRUE(cb.put(kClipboardBitmap, Bytes{1, 2, 3}));
    ASSERT_TRUE(cb.put(png, Bytes{9}));
    EXPECT_EQ(cb.get(png), Bytes{9});
    cb.close();
    ASSERT_TRUE(cb.open());
    ASSERT_TRUE(cb.put(kClipboardText, Bytes{0, 0}));  // without emptying: added to what is there
    cb.close();

    const auto done = cb.transactions();
    ASSERT_EQ(done.size(), 2u);
    // The first member tells whether the clipboard was emptied in that transaction: true here,
    // false for the second, which went straight to its put.
    EXPECT_EQ(done[0], (SimClipboard::Transaction{
                           true, {{kClipboardBitmap, Bytes{1, 2, 3}}, {png, Bytes{9}}}}));
    EXPECT_EQ(done[1], (SimClipboard::Transaction{false, {{kClipboardText, Bytes{0, 0}}}}));
    // Bitmap and PNG from the first transaction plus the text, since the second one didn't empty
    // the clipboard.
    EXPECT_EQ(cb.contents().size(), 3u);
    EXPECT_FALSE(cb.get(png)) << "only while open";
}

// The program without a display copies every capture to this clipboard: its record of
// transactions must not grow with the captures.
TEST(SimClipboard, KeepsOnlyTheNewestTransactionsWithinItsBounds) {
    struct Case {
        const char* name;
        int transactions;
        std::size_t bytes_each;
    };
    // Past the count bound, past the byte bound (fewer transactions than the count bound, so the
    // bytes decide), and a newest one that is over the byte bound alone (it stays, the one before
    // goes).
    const Case kCases[] = {
        {"many small puts", 100, 3},
        {"large captures", 8, SimClipboard::kKeptBytes / 5},
        {"one put larger than the byte bound", 2, SimClipboard::kKeptBytes + 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimClipboard cb;
        for (int i = 0; i < c.transactions; ++i) {
            ASSERT_TRUE(cb.open());
            ASSERT_TRUE(cb.empty());
            // The fill byte is the transaction's number, so the checks below can tell which ones
            // were kept. At most 100 are made, which fits a byte.
            Bytes bytes(c.bytes_each, static_cast<std::uint8_t>(i));
            ASSERT_TRUE(cb.put(kClipboardBitmap, bytes));
            cb.close();
        }
        const auto done = cb.transactions();
        ASSERT_FALSE(done.empty());
        EXPECT_LE(done.size(), SimClipboard::kKeptTransactions);
        // Sums all but the newest, which is kept whatever its size. With captures of a fifth of
        // the bound, at most five older ones fit.
        std::uint64_t older = 0;
        for (std::size_t i = 0; i + 1 < done.size(); ++i) older += done[i].puts.at(0).bytes.size();
        EXPECT_LE(older, SimClipboard::kKeptBytes);
        // The newest ones, in order, the last one last.
        for (std::size_t i = 0; i < done.size(); ++i) {
            // The number expected at place i if only the oldest were dropped: with 8 made and 5
            // kept, the first kept is number 3 and the last number 7.
            const auto n = static_cast<std::uint8_t>(c.transactions - done.size() + i);
            EXPECT_EQ(done[i].puts.at(0).bytes.at(0), n) << i;
        }
        // Dropping old records must not touch the clipboard itself, which still holds the newest
        // bytes in full.
        EXPECT_EQ(cb.contents().at(kClipboardBitmap).size(), c.bytes_each);
    }
}

TEST(SimClipboard, BusyForAttemptsHeldByAnotherThreadAndInjectedFailures) {
    SimClipboard cb;
    // Three attempts are refused and the fourth succeeds; refused attempts count too, hence the 4
    // below.
    cb.hold_for_attempts(3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cb.open(), os_fail(SimClipboard::kBusyCode));
    ASSERT_TRUE(cb.open());
    EXPECT_EQ(cb.open_attempts(), 4u);

    // An open belongs to the thread that made it: another thread can neither open the clipboard
    // meanwhile nor put into it.
    std::thread other([&] {
        EXPECT_EQ(cb.open(), os_fail(SimClipboard::kBusyCode));
        EXPECT_FALSE(cb.put(kClipboardText, Bytes{}));  // not open on this thread
    });
    // Must come before close, or the other thread might find the clipboard free.
    other.join();
    cb.close();

    // Putting without an open fails at the Hand step with its own code, unlike the injected
    // Allocate failure further down.
    EXPECT_EQ(cb.put(kClipboardText, Bytes{}),
              std::unexpected(ClipboardPutFailure{ClipboardPutFailure::Step::Hand,
                                                  SimClipboard::kNotOpenCode}));
    // Lasts until hold(false), while hold_for_attempts runs out by itself.
    cb.hold(true);
    EXPECT_FALSE(cb.open());
    cb.hold(false);

    cb.refuse_registration("PNG");
    // Zero is the answer for a refused registration, not a usable format number.
    EXPECT_EQ(cb.register_format("PNG"), 0u);
    // The failure is tied to one format, so the text put below still succeeds in the same
    // transaction.
    cb.set_put_failure(kClipboardBitmap,
                       ClipboardPutFailure{ClipboardPutFailure::Step::Allocate, 0});
    cb.set_empty_failure(1418);
    ASSERT_TRUE(cb.open());
    EXPECT_EQ(cb.empty(), os_fail(1418));
    EXPECT_EQ(cb.put(kClipboardBitmap, Bytes{1}).error().step, ClipboardPutFailure::Step::Allocate);
    EXPECT_TRUE(cb.put(kClipboardText, Bytes{1}));
    cb.close();
    // Emptying failed, so the flag is false, and the refused bitmap leaves no trace in the record.
    EXPECT_EQ(cb.transactions().back(),
              (SimClipboard::Transaction{false, {{kClipboardText, Bytes{1}}}}));
}

TEST(SimClipboard, ReadsWhatAnotherProgramPut) {
    SimClipboard cb;
    cb.set_contents({{kClipboardBitmap, Bytes{4, 5}}});
    ASSERT_TRUE(cb.open());
    EXPECT_EQ(cb.get(kClipboardBitmap), (Bytes{4, 5}));
    // A format that isn't on the clipboard gives no value, even while the clipboard is open.
    EXPECT_FALSE(cb.get(kClipboardText));
    cb.close();
}

TEST(RegistryTree, KeysAndNamesIgnoreCaseAndRemovalTakesSubkeysOnly) {
    RegistryTree t;
    t.write("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Zarvelle", std::string("a"));
    t.write("Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "x", 1u);
    t.write("Software\\Classes\\Zarvelle.Image\\shell\\edit", "", std::string("Edit"));
    // The key was written in mixed case; both key and value names are found in another case.
    EXPECT_EQ(t.read("software\\microsoft\\windows\\currentversion\\run", "ZARVELLE"),
              RegistryValue(std::string("a")));
    EXPECT_EQ(t.read("Software\\\\Classes\\Zarvelle.Image\\shell\\edit\\", ""),
              RegistryValue(std::string("Edit")))
        << "doubled and trailing separators";
    // This key exists only as a parent on the way to a deeper one, and has no default value of its
    // own.
    EXPECT_FALSE(t.read("Software\\Classes", ""));

    // RunOnce begins with the same letters as Run, so removal must compare whole path parts, not a
    // plain text prefix.
    t.remove_key("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    EXPECT_FALSE(t.read("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Zarvelle"));
    EXPECT_EQ(t.read("Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "x"),
              RegistryValue(1u))
        << "a sibling sharing the prefix stays";
    // The value sits two levels further down, and goes with the key that is removed.
    t.remove_key("Software\\Classes\\Zarvelle.Image");
    EXPECT_FALSE(t.read("Software\\Classes\\Zarvelle.Image\\shell\\edit", ""));

    t.write("K", "V", 5u);
    t.remove_value("k", "v");
    EXPECT_FALSE(t.read("K", "V"));
}

TEST(RegistryTree, JsonRoundTripAndRefusals) {
    RegistryTree t;
    // The last two bytes are one accented letter in UTF-8, so the round trip covers text beyond
    // ASCII.
    t.write("Software\\Zarvelle", "Text", std::string("caf\xC3\xA9"));
    // The largest number that fits 32 bits; the list below refuses the next one, 4294967296.
    t.write("Software\\Zarvelle", "Number", 4294967295u);
    t.write("Software\\Empty", "gone", 0u);
    // Leaves a key whose only value was removed, so the comparison also covers what such a key
    // becomes in the JSON.
    t.remove_value("Software\\Empty", "gone");
    const auto back = RegistryTree::from_json(t.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);

    // Refused in turn: a document that isn't an object, keys that aren't an object, a key that
    // isn't one, a negative number, one too large, text that isn't a string, and a value with both
    // types.
    const char* bad[] = {
        R"([])",
        R"({"keys": []})",
        R"({"keys": {"K": 1}})",
        R"({"keys": {"K": {"v": {"number": -1}}}})",
        R"({"keys": {"K": {"v": {"number": 4294967296}}}})",
        R"({"keys": {"K": {"v": {"text": 1}}}})",
        R"({"keys": {"K": {"v": {"text": "a", "number": 1}}}})",
    };
    for (const char* doc : bad) {
        SCOPED_TRACE(doc);
        const auto r = RegistryTree::from_json(nlohmann::json::parse(doc));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, core::CoreError::Kind::Config);
    }
}

TEST(SimRegistry, InMemoryInAFileAndRefusedWrites) {
    const auto dir = fresh_dir("simreg");
    const auto file = dir / "registry.json";
    {
        // The inner scope ends this registry before the next one opens the same file, so the value
        // read afterwards can only have come from disk.
        SimRegistry reg(file);
        ASSERT_TRUE(reg.write("Software\\Zarvelle", "Run", std::string("yes")));
    }
    SimRegistry again(file);
    EXPECT_EQ(again.read("Software\\Zarvelle", "Run"), RegistryValue(std::string("yes")));

    // Covers removal as well as writing. A refused change must leave the stored value as it was,
    // which the last read checks.
    again.set_write_failure(5);
    EXPECT_EQ(again.write("Software\\Zarvelle", "Run", std::string("no")), os_fail(5));
    EXPECT_EQ(again.remove_key("Software"), os_fail(5));
    EXPECT_EQ(again.read("Software\\Zarvelle", "Run"), RegistryValue(std::string("yes")));

    // Without a path there is no file; the tree is read directly instead.
    SimRegistry memory;
    ASSERT_TRUE(memory.write("A", "b", 1u));
    EXPECT_EQ(memory.tree().read("a", "B"), RegistryValue(1u));
    std::filesystem::remove_all(dir);
}

TEST(SimKnownFolders, UnderTheRootWithAPrivateTemporaryFolder) {
    const auto root = fresh_dir("simfolders");
    SimKnownFolders folders(root);
    EXPECT_EQ(folders.path(KnownFolder::RoamingData), root / "roaming");
    EXPECT_EQ(folders.path(KnownFolder::Home), root);
    const auto temp = folders.path(KnownFolder::Temporary);
    ASSERT_TRUE(temp);
    struct stat st {};
    // The folder must already exist on disk once its path has been handed out.
    ASSERT_EQ(::stat(temp->c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: full access for the owner and
    // none for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    folders.set_unresolvable(KnownFolder::Pictures);
    EXPECT_FALSE(folders.path(KnownFolder::Pictures));
    folders.set_unresolvable(KnownFolder::Pictures, false);
    EXPECT_TRUE(folders.path(KnownFolder::Pictures));
    std::filesystem::remove_all(root);
}

TEST(SimShellOps, RecordsCallsMovesTrashAndFails) {
    const auto root = fresh_dir("simshell");
    SimShellOps shell(root / "Trash");
    const auto file = root / "shot.png";
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // it is moved.
    std::ofstream(file) << "x";
    ASSERT_TRUE(shell.move_to_trash(file));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(root / "Trash" / "shot.png"));
    // The first move took the file away, so the second finds nothing at that path.
    EXPECT_EQ(shell.move_to_trash(file), os_fail(ENOENT));

    shell.set_failure(SimShellOps::Op::Open, 2);
    EXPECT_EQ(shell.open("https://example.org"), os_fail(2));
    ASSERT_TRUE(shell.reveal("/tmp/a.png"));
    // Two moves, one open and one reveal: calls that failed are recorded too. The failure set
    // above applies to Open alone, so the reveal succeeds.
    EXPECT_EQ(shell.calls().size(), 4u);
    EXPECT_EQ(shell.calls().back(), (SimShellOps::Call{SimShellOps::Op::Reveal, "/tmp/a.png"}));
    std::filesystem::remove_all(root);
}

TEST(SimRandom, SameSeedSameBytesAndFailure) {
    SimRandom a(7), b(7), c(8);
    // 13 is not a multiple of four or eight, so filling also has to handle a last piece shorter
    // than a whole random word.
    std::uint8_t x[13], y[13], z[13];
    ASSERT_TRUE(a.fill(x));
    ASSERT_TRUE(b.fill(y));
    ASSERT_TRUE(c.fill(z));
    EXPECT_TRUE(std::equal(std::begin(x), std::end(x), std::begin(y)));
    EXPECT_FALSE(std::equal(std::begin(x), std::end(x), std::begin(z)));
    // Two draws in a row must differ; with a fixed seed the outcome is the same on each run.
    EXPECT_NE(*a.next_u64(), *a.next_u64());
    a.set_failure(38);
    EXPECT_EQ(a.next_u64(), os_fail(38));
}

TEST(SimAutomation, ChildrenOnlyOnceReadAndCallsCostTime) {
    SimClock clock;
    SimAutomation uia(clock);
    const WindowId w{5};
    const ElementRef root = uia.set_root(w, Edges{0, 0, 100, 100});
    const ElementRef panel = uia.add_child(root, Edges{10, 10, 90, 90});
    const ElementRef button = uia.add_child(panel, Edges{20, 20, 40, 30});
    // A child without a rectangle: it is still listed among the children, but asking for its
    // bounds fails.
    uia.add_child(root, std::nullopt);
    uia.set_call_cost(std::chrono::milliseconds(150));

    const Instant t0 = clock.now();
    const auto e = uia.element_for_window(w);
    ASSERT_EQ(e, root);
    const auto kids = uia.children(root);
    ASSERT_TRUE(kids);
    ASSERT_EQ(kids->size(), 2u);
    EXPECT_EQ(uia.bounds((*kids)[0]), (Edges{10, 10, 90, 90}));
    EXPECT_FALSE(uia.bounds((*kids)[1])) << "unreadable rectangle";
    // The panel was reached through its parent, so its own children are unknown until refresh
    // reads them.
    EXPECT_FALSE(uia.children(panel)) << "not read along yet";
    ASSERT_TRUE(uia.refresh(panel));
    EXPECT_EQ(uia.children(panel), (std::vector<ElementRef>{button}));
    // Each counted call moves the simulated clock by 150 ms, so five make 750 ms without real
    // waiting. Seven queries were made above, so not each query is charged.
    EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(150 * 5));
    EXPECT_EQ(uia.calls(), 5u);

    // Changes a node already in the tree, so a test can make an element fail after it has been
    // read successfully.
    uia.update(button, [](SimAutomation::Node& n) { n.refresh_fails = true; });
    EXPECT_FALSE(uia.refresh(button));
    uia.update(root, [](SimAutomation::Node& n) { n.children_fail = true; });
    EXPECT_FALSE(uia.children(root));
    // No root was set for window 6, so there is no element to return.
    EXPECT_FALSE(uia.element_for_window(WindowId{6}));
    uia.set_available(false);
    EXPECT_FALSE(uia.available());
    // Window 5 still has its root, but nothing is handed out while the service is unavailable.
    EXPECT_FALSE(uia.element_for_window(w));
}

}  // namespace
}  // namespace zv::platform::sim
