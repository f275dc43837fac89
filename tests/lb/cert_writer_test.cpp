// Writing the load balancer's certificate and crt-list files, and removing the stale ones.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "lb/certs.hpp"
#include "../support/refused_rename.hpp"
#include "../support/temp_dir.hpp"

namespace zelkor::lb {
namespace {

namespace fs = std::filesystem;

// Returns the bare names of direct entries only. As a set, comparisons ignore listing order.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Keeps only the permission and special bits, so results compare directly with 0600 and 0700.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Builds a TLS termination server with default certificate `def`, SNI ids `sni` and TLS 1.2; the
// last SslConfig field is left empty.
VirtualServer tls_vs(std::string id, std::string def, std::vector<std::string> sni, bool enabled = true) {
    VirtualServer vs;
    vs.id = std::move(id);
    vs.enabled = enabled;
    vs.ssl = SslConfig{SslMode::Termination, std::move(def), std::move(sni), TlsVersion::Tls1_2, std::nullopt};
    return vs;
}

TEST(LbCertWriter, WritesKeysFirstWithModesAndCrtListsForSniServersOnly) {
    testing::TempDir tmp;
    const std::string base = tmp.path();
    ::mkdir(lb_cert_dir(base).c_str(), 0755);  // an existing directory with wider bits

    LbData data;
    // "KEY-web" lacks a final newline, yet its file reads "KEY-web\nCERT-web\n", so one newline is
    // added between key and certificate. "KEY-sni\n" gets no extra one, and "ca" without a key
    // holds only its certificate.
    data.certificates = {{"web", "CERT-web\n", "KEY-web"}, {"sni", "CERT-sni\n", "KEY-sni\n"}, {"ca", "CERT-ca\n", std::nullopt}};
    // Only vs-sni gets a crt-list: the plain server has no SNI ids, vs-off is disabled, and the
    // default VirtualServer has no TLS.
    data.virtual_servers = {tls_vs("vs-sni", "web", {"sni"}), tls_vs("vs-plain-tls", "web", {}),
                            tls_vs("vs-off", "web", {"sni"}, false), VirtualServer{}};
    data.virtual_servers.back().id = "vs-no-tls";

    ASSERT_TRUE(write_lb_certificates(data, base));
    // The directory was made 0755 and ends at 0700, so the writer tightens an existing directory.
    EXPECT_EQ(mode_of(lb_cert_dir(base)), 0700u);
    EXPECT_EQ(names_in(lb_cert_dir(base)), (std::set<std::string>{"web.pem", "sni.pem", "ca.pem"}));
    EXPECT_EQ(testing::read_file(lb_cert_path(base, "web")), "KEY-web\nCERT-web\n");
    EXPECT_EQ(testing::read_file(lb_cert_path(base, "sni")), "KEY-sni\nCERT-sni\n");
    EXPECT_EQ(testing::read_file(lb_cert_path(base, "ca")), "CERT-ca\n");
    for (const char* id : {"web", "sni", "ca"}) EXPECT_EQ(mode_of(lb_cert_path(base, id)), 0600u) << id;
    EXPECT_EQ(names_in(base), (std::set<std::string>{"certs", "crt-list-vs-sni.txt"}));
    // The crt-list gives absolute .pem paths, the default certificate first, then the SNI ones,
    // one per line.
    EXPECT_EQ(testing::read_file(crt_list_path(base, "vs-sni")), base + "/certs/web.pem\n" + base + "/certs/sni.pem\n");
}

TEST(LbCertWriter, RemovesOnlyStaleFilesOfBothForms) {
    testing::TempDir tmp;
    const std::string base = tmp.path();
    fs::create_directories(lb_cert_dir(base) + "/sub.d");
    // Among these, old.pem, old.pem.tmp and keep.pem.tmp disappear. The .bak file, the other name
    // and the subdirectory stay.
    for (const char* name : {"old.pem", "old.pem.tmp", "keep.pem.tmp", "keep.pem.bak", "notes"}) {
        tmp.write(std::string("certs/") + name, "x");
    }
    // crt-list-.txt and crt-list-gone.txt go, notes.txt stays, and crt-list-vs.txt is the one
    // still wanted.
    for (const char* name : {"crt-list-.txt", "crt-list-gone.txt", "crt-list-vs.txt.tmp", "notes.txt", "crt-list-vs.txt"}) {
        tmp.write(name, "x");
    }
    LbData data;
    data.certificates = {{"keep", "C\n", std::nullopt}};
    data.virtual_servers = {tls_vs("vs", "keep", {"keep"})};

    ASSERT_TRUE(write_lb_certificates(data, base));
    EXPECT_EQ(names_in(lb_cert_dir(base)),
              (std::set<std::string>{"keep.pem", "keep.pem.bak", "notes", "sub.d"}));
    EXPECT_EQ(names_in(base), (std::set<std::string>{"certs", "crt-list-vs.txt", "notes.txt"}));

    // A configuration without TLS leaves none of either form; the temporary of a crt-list write
    // matches neither and stays.
    tmp.write("crt-list-vs.txt.tmp", "x");
    // An empty configuration removes the wanted files of the previous run too: keep.pem and
    // crt-list-vs.txt.
    ASSERT_TRUE(write_lb_certificates(LbData{}, base));
    EXPECT_EQ(names_in(lb_cert_dir(base)), (std::set<std::string>{"keep.pem.bak", "notes", "sub.d"}));
    EXPECT_EQ(names_in(base), (std::set<std::string>{"certs", "crt-list-vs.txt.tmp", "notes.txt"}));
}

TEST(LbCertWriter, WriteWithoutCleanUpKeepsTheOldFilesUntilAskedToRemoveThem) {
    testing::TempDir tmp;
    const std::string base = tmp.path();
    LbData old_data;
    old_data.certificates = {{"old", "C\n", std::nullopt}};
    old_data.virtual_servers = {tls_vs("old-vs", "old", {"old"})};
    ASSERT_TRUE(write_lb_certificates(old_data, base));

    LbData new_data;
    new_data.certificates = {{"new", "N\n", std::nullopt}};
    // write_lb_cert_files returns the wanted set without removing anything. new_data has no
    // servers, so old-vs's crt-list stays until remove_stale_lb_certs runs with that set.
    auto wanted = write_lb_cert_files(new_data, base);
    ASSERT_TRUE(wanted);
    EXPECT_EQ(names_in(lb_cert_dir(base)), (std::set<std::string>{"old.pem", "new.pem"}));
    EXPECT_TRUE(fs::exists(crt_list_path(base, "old-vs")));

    remove_stale_lb_certs(base, *wanted);
    EXPECT_EQ(names_in(lb_cert_dir(base)), (std::set<std::string>{"new.pem"}));
    EXPECT_FALSE(fs::exists(crt_list_path(base, "old-vs")));
}

TEST(LbCertWriter, FailuresNameTheirStep) {
    testing::TempDir tmp;
    // A file where the base directory should be, which cannot be moved aside.
    const std::string blocker = tmp.write("file", "x");
    const testing::RefusedRenames refused{blocker};
    // Only the prefix is checked; the text after "Failed to create <base>/certs: " is not fixed by
    // the test.
    auto st = write_lb_certificates(LbData{}, blocker);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("Failed to create " + blocker + "/certs: ")) << st.error().message;

    // A directory that cannot be listed is only logged.
    remove_stale_lb_cert_files(tmp.file("missing"), {}, pem_file_key);
}

}  // namespace
}  // namespace zelkor::lb
