#include "service/staging.hpp"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"

namespace zelkor::service {
namespace {

using zelkor::testing::LogCapture;
using zelkor::testing::TempDir;

TEST(StagingSweep, RemovesCandidatesAndTemporariesOnly) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("waf"));
    std::filesystem::create_directories(dir.file("lb/.next"));
    const char* leftovers[] = {"haproxy.cfg.next", "dnsmasq.conf.tmp", "last-known-good-routes.json.tmp",
                               "waf/nginx.conf.tmp", "waf/site0.crt.next", "lb/site.pem.tmp"};
    const char* kept[] = {"haproxy.cfg", "dnsmasq.conf", "last-known-good-routes.json", "routes-intent.json",
                          "waf/nginx.conf", "lb/.next/site.pem", "tmp", ".next", "notes.tmpl"};
    for (const char* name : leftovers) dir.write(name, "x");
    for (const char* name : kept) dir.write(name, "x");
    // A link is neither followed nor removed.
    TempDir outside;
    outside.write("precious.tmp", "x");
    ASSERT_EQ(::symlink(outside.file("precious.tmp").c_str(), dir.file("link.tmp").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("elsewhere").c_str()), 0);

    LogCapture logs;
    sweep_staging_files(dir.path());
    for (const char* name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.tmp")));
    EXPECT_TRUE(std::filesystem::exists(outside.file("precious.tmp")));

    std::vector<std::string> texts;
    for (const auto& e : logs.events()) {
        EXPECT_EQ(e.level, spdlog::level::info);
        texts.push_back(e.text);
    }
    std::vector<std::string> expected;
    for (const char* name : leftovers) expected.push_back("Removed leftover staging file " + dir.file(name));
    EXPECT_THAT(texts, ::testing::UnorderedElementsAreArray(expected));

    // A directory that is not there yet (a first start) is nothing to sweep.
    LogCapture quiet;
    sweep_staging_files(dir.file("absent"));
    EXPECT_TRUE(quiet.events().empty());
}

}  // namespace
}  // namespace zelkor::service
