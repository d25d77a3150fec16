// The per-user data folder under the XDG rule.
#include "desktop/data_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qm::desktop {
namespace {

// Sets or unsets an environment variable for the length of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UserDataDir, FollowsXdgDataHomeElseTheHomeFolder) {
    struct Case {
        std::optional<std::string> xdg_data_home;
        std::string expected;
    };
    const Case cases[] = {
        {"/srv/data", "/srv/data/Quivermark"},
        {std::nullopt, "/home/someone/.local/share/Quivermark"},
        {"", "/home/someone/.local/share/Quivermark"},
        // A relative value is not a valid XDG setting and counts as unset.
        {"relative/data", "/home/someone/.local/share/Quivermark"},
    };
    ScopedEnv home("HOME", "/home/someone");
    for (const Case& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        EXPECT_EQ(user_data_dir(), c.expected) << c.xdg_data_home.value_or("(unset)");
    }
}

}  // namespace
}  // namespace qm::desktop
