// The router matches names exactly and starts each body on the "zv-async" workers, or runs it at
// once where its entry says so; a body's arguments are read with the shell's argument errors;
// bodies answer JSON, bytes or a key.

#include "app/commands.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <latch>
#include <thread>

#include "app/selftest.h"

namespace zv::app {
namespace {

using nlohmann::json;

// The future is taken from the promise in its initialiser, so the promise must stay declared
// first. A promise takes one value: a second answer to the same call would throw.
struct Answered {
    std::promise<shell::Outcome> promise;
    std::future<shell::Outcome> future = promise.get_future();
};

// The responder shares ownership of the answer's slot, so a worker can still deliver safely after
// the caller has let go of its own pointer.
shell::Call make_call(std::string command, json args, std::shared_ptr<Answered> answered) {
    shell::Call call;
    call.window = "main";
    call.command = std::move(command);
    call.args = std::move(args);
    call.responder = shell::Responder(
        [answered](shell::Outcome o) { answered->promise.set_value(std::move(o)); });
    return call;
}

std::string thread_name() {
    // Linux limits a thread name to 16 bytes with its end mark, so the buffer is ample; zeroed, it
    // gives an empty name if the lookup fails.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Gives each test its own runtime with two workers. A test may shut it down before routing, and
// the one with two calls meeting needs both workers at the same time.
class RouterTest : public ::testing::Test {
protected:
    std::shared_ptr<shell::AsyncRuntime> runtime = std::make_shared<shell::AsyncRuntime>(2);

    // Routes one call and waits for its answer.
    shell::Outcome route(Router& router, std::string command, json args) {
        // Use this only for names the table holds: the wait has no time limit, and a call the
        // router declines would never be answered here.
        auto answered = std::make_shared<Answered>();
        auto call = make_call(std::move(command), std::move(args), answered);
        EXPECT_TRUE(router.invoke_handler(call));
        return answered->future.get();
    }
};

// Each near miss differs in one way: case, a blank behind or before, a shortened name, a
// lengthened one, and nothing at all. A declined call must keep its responder pending, since the
// shell still has to answer it.
TEST_F(RouterTest, OnlyExactNamesAreHandled) {
    Router router({}, default_commands(), runtime);
    for (const char* name :
         {"Selftest_ping", "selftest_ping ", " selftest_ping", "selftest", "selftest_pingx", ""}) {
        auto answered = std::make_shared<Answered>();
        auto call = make_call(name, json::object(), answered);
        EXPECT_FALSE(router.invoke_handler(call)) << name;
        EXPECT_TRUE(call.responder.pending()) << name;  // left to the shell, untouched
    }
    auto answer = route(router, "selftest_ping", {{"label", "main"}, {"detail", "ok"}});
    ASSERT_TRUE(answer);
    // A default json is null, which is what a recorded ping answers.
    EXPECT_EQ(std::get<json>(*answer), json());
}

TEST_F(RouterTest, BodiesRunOnTheWorkersAndAnswerJsonBytesOrKeys) {
    CommandTable table;
    // Reports the worker's name and the window, which shows that the window set in make_call
    // reaches the body unchanged.
    table.add("where", [](Invocation& call) -> CommandResult {
        return shell::Answer{json{{"thread", thread_name()}, {"window", call.window()}}};
    });
    table.add("bytes", [](Invocation&) -> CommandResult {
        // The hex escape ends before P, which is no hex digit, so these are four bytes.
        return shell::Answer{shell::Bytes{std::string("\x89PNG", 4), "image/png"}};
    });
    table.add("fails",
              [](Invocation&) -> CommandResult { return zv::app::fail_key("error.save"); });
    // An exception must not escape the worker or leave the call open. The page gets the general
    // key "error.unknown", not the exception's own text.
    table.add("throws", [](Invocation&) -> CommandResult {
        throw std::runtime_error("body failed on purpose");
    });
    Router router({}, std::move(table), runtime);
    auto where = route(router, "where", json::object());
    ASSERT_TRUE(where);
    EXPECT_EQ(std::get<json>(*where), (json{{"thread", "zv-async"}, {"window", "main"}}));
    auto bytes = route(router, "bytes", json::object());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<shell::Bytes>(*bytes),
              (shell::Bytes{std::string("\x89PNG", 4), "image/png"}));
    EXPECT_EQ(route(router, "fails", json::object()).error(), "error.save");
    EXPECT_EQ(route(router, "throws", json::object()).error(), "error.unknown");
}

TEST_F(RouterTest, ABodyThatRunsAtOnceIsAnsweredOnTheCallingThreadBeforeTheHandlerReturns) {
    CommandTable table;
    // Taken before the call is routed and captured by value, so the body can compare its own
    // thread with the test's.
    const auto caller = std::this_thread::get_id();
    table.add(
        "here",
        [caller](Invocation&) -> CommandResult {
            return shell::Answer{json(std::this_thread::get_id() == caller)};
        },
        Runs::AtOnce);
    table.add(
        "fails", [](Invocation&) -> CommandResult { throw std::runtime_error("on purpose"); },
        Runs::AtOnce);
    table.add("elsewhere",
              [](Invocation&) -> CommandResult { return shell::Answer{json(thread_name())}; });
    // Asked before the table is moved into the router below. A name that is not in the table
    // counts as Async.
    EXPECT_EQ(table.runs("here"), Runs::AtOnce);
    EXPECT_EQ(table.runs("elsewhere"), Runs::Async);
    EXPECT_EQ(table.runs("none"), Runs::Async);
    // Without workers too: nothing of it waits for one.
    runtime->shutdown();
    Router router({}, std::move(table), runtime);
    for (const char* name : {"here", "fails"}) {
        auto answered = std::make_shared<Answered>();
        auto call = make_call(name, json::object(), answered);
        ASSERT_TRUE(router.invoke_handler(call)) << name;
        // A zero wait only looks: the answer has to be there already when invoke_handler returns.
        // A later one could not come from a worker, as they are shut down.
        ASSERT_EQ(answered->future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << name;
        const auto answer = answered->future.get();
        if (std::string(name) == "here") {
            ASSERT_TRUE(answer);
            EXPECT_EQ(std::get<json>(*answer), json(true));
        } else {
            // A throw on the calling thread is turned into the same key as one on a worker, so it
            // does not reach the caller of invoke_handler.
            EXPECT_EQ(answer.error(), "error.unknown");
        }
    }
    // The others still need the workers.
    EXPECT_EQ(route(router, "elsewhere", json::object()).error(), "error.unknown");
}

TEST_F(RouterTest, TwoCallsOfOneCommandRunTogether) {
    // Each body waits until both have arrived. If the router ran calls of one command one after
    // the other, the first would wait for ever. The latch is captured by reference, so both
    // answers are collected before the test ends.
    std::latch both(2);
    CommandTable table;
    table.add("meet", [&](Invocation&) -> CommandResult {
        both.arrive_and_wait();  // returns only once the other call runs as well
        return shell::Answer{json(true)};
    });
    Router router({}, std::move(table), runtime);
    auto first = std::make_shared<Answered>();
    auto second = std::make_shared<Answered>();
    auto a = make_call("meet", json::object(), first);
    auto b = make_call("meet", json::object(), second);
    ASSERT_TRUE(router.invoke_handler(a));
    ASSERT_TRUE(router.invoke_handler(b));
    EXPECT_TRUE(first->future.get());
    EXPECT_TRUE(second->future.get());
}

TEST_F(RouterTest, WithoutWorkersTheCallIsStillAnswered) {
    // Shut down before routing, so the body cannot be started. The router still takes the call and
    // answers it with an error, and the page is not left waiting.
    runtime->shutdown();
    Router router({}, default_commands(), runtime);
    EXPECT_EQ(route(router, "selftest_ping", {{"label", "a"}, {"detail", "b"}}).error(),
              "error.unknown");
}

TEST(CommandArguments, RejectionTexts) {
    struct Case {
        const char* name;
        json args;
        std::string expected;  // empty: accepted
    };
    // A wrong JSON kind gives "invalid type"; an integer outside the range gives "invalid value".
    // So -3 and 4294967296, one above the largest u32, are bad values, while 90.0 is a bad type
    // although it is whole. A null for an optional argument counts as absent. Echoed text is
    // escaped: the flag's single backslash shows as two.
    const Case cases[] = {
        {"all there", {{"name", "a"}, {"count", 7}}, ""},
        {"optional null", {{"name", "a"}, {"count", 7}, {"flag", nullptr}}, ""},
        {"missing",
         {{"count", 7}},
         "invalid args `name` for command `probe`: command probe missing required key name"},
        {"string expected",
         {{"name", true}, {"count", 7}},
         "invalid args `name` for command `probe`: invalid type: boolean `true`, expected a "
         "string"},
        {"map given",
         {{"name", json::object()}, {"count", 7}},
         "invalid args `name` for command `probe`: invalid type: map, expected a string"},
        {"sequence given",
         {{"name", json::array()}, {"count", 7}},
         "invalid args `name` for command `probe`: invalid type: sequence, expected a string"},
        {"negative",
         {{"name", "a"}, {"count", -3}},
         "invalid args `count` for command `probe`: invalid value: integer `-3`, expected u32"},
        {"too big",
         {{"name", "a"}, {"count", 4294967296ull}},
         "invalid args `count` for command `probe`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"whole float",
         {{"name", "a"}, {"count", 90.0}},
         "invalid args `count` for command `probe`: invalid type: floating point `90.0`, "
         "expected u32"},
        {"string number",
         {{"name", "a"}, {"count", "90"}},
         "invalid args `count` for command `probe`: invalid type: string \"90\", expected u32"},
        {"optional wrong",
         {{"name", "a"}, {"count", 1}, {"flag", 1}},
         "invalid args `flag` for command `probe`: invalid type: integer `1`, expected a boolean"},
        {"escaped text",
         {{"name", "a\"b\n"}, {"count", 1}, {"flag", "t\\"}},
         "invalid args `flag` for command `probe`: invalid type: string \"t\\\\\", expected a "
         "boolean"},
    };
    for (const auto& c : cases) {
        shell::Call call;
        call.command = "probe";
        call.args = c.args;
        Invocation invocation(nullptr, std::move(call));
        // The reads sit in a lambda called at once because ZV_TRY leaves the enclosing function
        // with the error, which a test body could not return. The first bad argument ends it, in
        // the order name, count, flag.
        auto read = [&]() -> zv::app::KeyResult<void> {
            ZV_TRY(invocation.arg<std::string>("name"));
            ZV_TRY(invocation.arg<std::uint32_t>("count"));
            ZV_TRY(invocation.optional_arg<bool>("flag"));
            return {};
        }();
        EXPECT_EQ(read ? std::string() : read.error(), c.expected) << c.name;
    }
}

// A page (or anything that reaches the transport) can send a value of any size: the error names
// it with a short head, whatever the value's size, and never cuts a character in two.
TEST(CommandArguments, AWrongValueIsEchoedOnlyInPart) {
    struct Case {
        const char* name;
        std::string value;
        std::string echoed;
    };
    // The last row puts a two-byte character across the limit: limit - 1 letters, then é, whose
    // second byte falls outside. Cutting at the limit would leave half a character, so é is
    // dropped whole and the echo is limit - 1 bytes and the ellipsis.
    const std::string head(kMaxEchoedTextBytes, 'a');
    const Case cases[] = {
        {"short text whole", "yes", "yes"},
        {"exactly the limit whole", head, head},
        {"ten megabytes cut", std::string(10u << 20, 'a'), head + "…"},
        {"a character across the limit stays whole", head.substr(1) + "é" + "bbb",
         head.substr(1) + "…"},
    };
    for (const auto& c : cases) {
        shell::Call call;
        call.command = "probe";
        call.args = json{{"flag", c.value}};
        Invocation invocation(nullptr, std::move(call));
        // Asking for a boolean makes any string the wrong type, so each value ends up in the error
        // text.
        const auto read = invocation.optional_arg<bool>("flag");
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), "invalid args `flag` for command `probe`: invalid type: string \"" +
                                    c.echoed + "\", expected a boolean")
            << c.name;
    }
}

TEST(CommandArguments, RawCallsHaveNoNamedArguments) {
    shell::Call call;
    call.command = "editor_export";
    // A raw call carries bytes and headers in place of a JSON object. Headers are found whatever
    // their case, and one that was not sent gives nullopt.
    call.args = shell::RawBody{"bytes", {{"x-zv-action", "copy"}}};
    Invocation invocation(nullptr, std::move(call));
    ASSERT_NE(invocation.raw(), nullptr);
    EXPECT_EQ(invocation.raw()->header("X-ZV-Action"), "copy");
    EXPECT_EQ(invocation.raw()->header("x-zv-path"), std::nullopt);
    // The "x-zv-action" header does not stand in for an argument named "action": named reads on a
    // raw call report the key as missing.
    EXPECT_EQ(invocation.arg<std::string>("action").error(),
              "invalid args `action` for command `editor_export`: command editor_export missing "
              "required key action");
}

TEST(CommandArguments, ReadersOfTheOtherKinds) {
    // The readers return only the reason; the Invocation puts the argument and command names
    // before it. 256 is one above the largest u8, and -2147483649 one below the smallest i32.
    EXPECT_EQ(read_u8_arg(json(256)).error().text, "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_i32_arg(json(-2147483649ll)).error().text,
              "invalid value: integer `-2147483649`, expected i32");
    EXPECT_EQ(*read_i64_arg(json(-5)), -5);
    // An integer is accepted where a float is wanted, though a whole float is refused where an
    // integer is wanted.
    EXPECT_EQ(*read_f64_arg(json(3)), 3.0);
    EXPECT_EQ(read_f64_arg(json(nullptr)).error().text, "invalid type: null, expected f64");
    // Braces around plain strings make a JSON array; nlohmann builds an object only when every
    // element is itself a pair that starts with a string. A wrong element is reported by its own
    // kind, not as a wrong list.
    EXPECT_EQ(*read_string_list_arg(json{"a", "b"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read_string_list_arg(json{"a", 1}).error().text,
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read_string_list_arg(json("a")).error().text,
              "invalid type: string \"a\", expected a sequence");
    EXPECT_EQ(describe_json_value(json(1e30)), "floating point `1e30`");
    EXPECT_EQ(describe_json_value(json(-0.5)), "floating point `-0.5`");
}

TEST(SelftestPings, BoundedListOfTrimmedAnswers) {
    // The pings sit in one list shared by the whole process, so a test first drops what earlier
    // ones may have left under its labels.
    forget_pings("p");
    forget_pings("q");
    record_ping("p", "first");
    record_ping("q", "other");
    record_ping("p", "second");
    EXPECT_EQ(latest_ping("p"), "second");
    forget_pings("p");
    EXPECT_EQ(latest_ping("p"), std::nullopt);
    EXPECT_EQ(latest_ping("q"), "other");

    std::string long_label;
    for (int i = 0; i < 70; ++i) long_label += "é";
    record_ping(long_label, std::string(600, 'd'));
    // Labels are cut to 64 characters and details to 512 when they are recorded. The lookup does
    // not cut its label, so the full 70 characters find nothing.
    std::string kept_label;
    for (int i = 0; i < 64; ++i) kept_label += "é";
    EXPECT_EQ(latest_ping(kept_label), std::string(512, 'd'));
    EXPECT_EQ(latest_ping(long_label), std::nullopt) << "only the first 64 characters are kept";
    // Characters, not bytes: 600 two-byte characters keep their first 512, all of them whole.
    std::string long_detail;
    for (int i = 0; i < 600; ++i) long_detail += "\u00e9";
    record_ping("wide", long_detail);
    // Each é takes two bytes, so 512 characters are 1024 of the 1200 bytes.
    EXPECT_EQ(latest_ping("wide"), long_detail.substr(0, 2 * 512));
    forget_pings("wide");

    // More answers than the list holds, so the older "q" must go although nobody forgot it.
    for (int i = 0; i < 300; ++i) record_ping("r", std::to_string(i));
    EXPECT_EQ(latest_ping("q"), std::nullopt);  // pushed out by the newer answers
    EXPECT_EQ(latest_ping("r"), "299");
}

TEST(SelftestPings, ForgettingALabelKeepsEveryOtherLabel) {
    const char* const labels[] = {"main", "perf:main", "ui-actions", "mainx", "mai", "Main"};
    for (const char* l : labels) forget_pings(l);
    // "main" gets two answers, this one and the one from the loop, so forgetting has to remove
    // every match and not just the newest. The other labels contain it, shorten it or differ in
    // case.
    record_ping("main", "first");
    for (const char* l : labels) record_ping(l, std::string("of ") + l);
    forget_pings("main");
    EXPECT_EQ(latest_ping("main"), std::nullopt) << "both answers of main go";
    for (const char* l : labels) {
        // Compared through a string_view, because == on two char pointers would compare addresses
        // and not text.
        if (std::string_view(l) == "main") continue;
        EXPECT_EQ(latest_ping(l), std::string("of ") + l) << "only the exact label goes";
        forget_pings(l);
    }
}

TEST(SelftestPings, TheListKeepsExactly256Answers) {
    // Whatever was in the list before is pushed out, then the list is empty.
    for (int i = 0; i < 300; ++i) record_ping("fill", "x");
    // The 300 answers filled the whole list with this one label, so forgetting it leaves nothing
    // and the count below starts at zero.
    forget_pings("fill");
    record_ping("first", "1");
    record_ping("second", "2");
    // From 3 to 256 are 254 answers, which with the two before make exactly 256.
    for (int i = 3; i <= 256; ++i) record_ping("fill", std::to_string(i));
    EXPECT_EQ(latest_ping("first"), "1") << "256 answers: the first one is still kept";
    record_ping("fill", "257");
    EXPECT_EQ(latest_ping("first"), std::nullopt) << "the 257th answer pushes out the first";
    EXPECT_EQ(latest_ping("second"), "2");
    // One more answer pushes out one more entry, the oldest left, so the list drops them in the
    // order they came.
    record_ping("fill", "258");
    EXPECT_EQ(latest_ping("second"), std::nullopt);
    EXPECT_EQ(latest_ping("fill"), "258");
    forget_pings("fill");
}

}  // namespace
}  // namespace zv::app
