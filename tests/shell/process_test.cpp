// Helper programs started with the caller's environment or with none.

#include "shell/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zv::shell {
namespace {

TEST(ShellProcess, ChildSeesTheCallersEnvironmentOrNone) {
    ASSERT_EQ(::setenv("ZV_PROCESS_TEST_MARK", "kept", 1), 0);
    const auto env = find_executable("env");
    ASSERT_TRUE(env);

    const auto inherited = run_process({env->string()}, 1 << 20);
    ASSERT_TRUE(inherited);
    EXPECT_EQ(inherited->status, 0);
    EXPECT_NE(inherited->out.find("ZV_PROCESS_TEST_MARK=kept\n"), std::string::npos);

    // With none, the program is still found by its full path and sees no variable at all.
    const auto empty = run_process({env->string()}, 1 << 20, ChildEnvironment::empty);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 0);
    EXPECT_EQ(empty->out, "");
    ::unsetenv("ZV_PROCESS_TEST_MARK");
}

}  // namespace
}  // namespace zv::shell
