#include "waf/manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "pf/anchor.hpp"
#include "service/pid.hpp"
#include "service/restore.hpp"
#include "service/served.hpp"
#include "utils/command.hpp"
#include "utils/deadline.hpp"
#include "utils/error.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "waf/render.hpp"
#include "waf/validate.hpp"

namespace zelkor::waf {
namespace {

constexpr std::string_view kTarget = "zelkor_edge_daemon::waf";
constexpr std::string_view kDone = "Deploy WAF done";
constexpr std::string_view kRecordFailed = "Failed to record the WAF configuration nginx runs";
// A switch-off whose marker of a deployed WAF stays.
constexpr std::string_view kWafKept = "the next start runs the WAF again on the files left";
constexpr std::string_view kCommitFailed = "Failed to mark the WAF deploy as done";
// What runs when a failed deploy's previous files cannot come back after nginx took its set.
constexpr std::string_view kNginxLeft =
    "the previous WAF files cannot be put back: nginx is left on the files of this deploy (the anchor 'waf' keeps "
    "its previous rules) until the next start puts them back";
constexpr std::string_view kNginxAndAnchorLeft =
    "the previous WAF files cannot be put back: nginx and the anchor 'waf' are left on the files of this deploy "
    "until the next start puts them back";
// Candidates are staged under the live names with this suffix.
constexpr std::string_view kCandidate = ".next";
// The previous copies: while a new set goes live, the files of the previous one stay reachable
// under their live names with this suffix (utils::keep_as), so that a failed swap, a reload nginx
// did not take or an anchor pf refused can restore them.
constexpr std::string_view kPrevious = ".prev";

tl::unexpected<WafError> other(std::string text) { return tl::unexpected(WafError{WafError::Kind::Other, std::move(text)}); }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes the regular entries of `dir` whose names `match`; errors are passed over.
void remove_entries(const std::string& dir, const std::function<bool(std::string_view)>& match) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (match(name)) doomed.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : doomed) ::unlink((dir + "/" + name).c_str());
}

bool is_site_file(std::string_view name) {
    if (name.substr(0, 4) != "site" || !utils::is_valid_utf8(name)) return false;
    for (std::string_view suffix : {".crt", ".key", ".crt.tmp", ".key.tmp"}) {
        if (ends_with(name, suffix)) return true;
    }
    return false;
}

// Staged files of an earlier deploy that did not finish, and their temporaries.
bool is_staged_file(std::string_view name) { return ends_with(name, ".next") || ends_with(name, ".next.tmp"); }

// ---- nginx ----

Status run_nginx(const WafHost& host, std::vector<std::string> args, std::string_view failure) {
    auto out = host.runner.run(service::service_command(host.paths.nginx, std::move(args)));
    if (!out) return fail(fmt::format(fmt::runtime(failure), utils::display_command_error(out.error())));
    return {};
}

Status test_nginx_config(const WafHost& host, const std::string& conf) {
    return run_nginx(host, {"-c", conf, "-t"}, "nginx config test failed: {}");
}
// The daemon's nginx: the program on the WAF's nginx.conf, writing the WAF's pid file.
service::OwnService own_nginx(const WafHost& host) {
    return service::OwnService{host.paths.nginx, host.paths.nginx_conf(), host.paths.pid_file};
}

// What the start created goes to `started`, when given (the processes that ran before the
// launcher are listed for it first).
Status start_nginx(const WafHost& host, service::StartedMaster* started = nullptr) {
    if (auto st = service::clear_pid_file_path(host.paths.pid_file); !st) {
        return fail(fmt::format("Failed to start nginx: {}", st.error().message));
    }
    if (started) *started = service::StartedMaster::before_launch(host.runner, host.probes);
    auto out = host.runner.run(service::service_command(host.paths.nginx, {"-c", host.paths.nginx_conf()}));
    if (started) started->launched(out);
    if (!out) return fail(fmt::format("Failed to start nginx: {}", utils::display_command_error(out.error())));
    // nginx is the master that wrote the pid file, never the launcher the command ran, which may
    // still be listed while it daemonises.
    const auto master = service::await_started(own_nginx(host), host.probes, host.runner);
    if (!master) return fail(fmt::format("Failed to start nginx: {}", master.error()));
    if (started && *master) started->wrote_pid_file(**master);
    return {};
}
Status reload_nginx(const WafHost& host) {
    return run_nginx(host, {"-c", host.paths.nginx_conf(), "-s", "reload"}, "Failed to reload nginx: {}");
}

// nginx is signalled only when it is the daemon's own, run on the WAF's nginx.conf; found by its
// command line when the pid file names no such process (claim_own_pid writes the pid file anew for
// "nginx -s"). A stale pid file would make every signal miss, so it goes; that of a live nginx
// that is not the daemon's (an operator's) stays. Gives the master's pid; the error says what could
// not be told, and nothing is signalled then.
service::OwnPid running_master(const WafHost& host) {
    const auto own = own_nginx(host);
    auto found = service::claim_own_pid(own, host.probes, host.runner);
    if (!found) return tl::unexpected(fmt::format("nginx left alone: {}", found.error()));
    if (*found) return found;
    if (service::remove_stale_pid_file(own, host.probes, host.runner)) {
        log::warn(kTarget, "Removed stale nginx pid file {}", host.paths.pid_file);
    }
    return found;
}

// Stops nginx by its master and returns once the master has ended. The master ends only after
// it has reaped its workers, so nothing of that nginx runs on then; a deploy that answers
// earlier would leave a switched-off WAF forking on for seconds.
Status stop_and_wait(const WafHost& host, std::int32_t master) {
    // Within the stop window once the daemon stops.
    auto limit = host.stop_wait;
    if (utils::stop_deadline()) {
        limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(utils::Deadline(limit).left()));
    }
    if (host.terminate_and_wait(master, limit)) return {};
    return fail(fmt::format("Failed to stop nginx: nginx (pid {}) is still running after {} s", master,
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

// The pids of the children of `master`; an error when the master is not among the processes.
Result<std::set<std::int32_t>> children_of(const WafHost& host, std::int32_t master) {
    const auto table = service::read_process_table(
        host.runner, host.probes, service::ProcessColumns::IdsOnly, {master},
        [&](const service::ProcessEntry& e) { return e.pid == master || e.ppid == master; });
    if (!table) return fail(table.error());
    std::set<std::int32_t> children;
    bool master_seen = false;
    for (const auto& process : *table) {
        if (process.pid == master) master_seen = true;
        if (process.ppid == master) children.insert(process.pid);
    }
    if (!master_seen) return fail(fmt::format("nginx master {} is gone", master));
    return children;
}

// `nginx -s reload` only hands the master a signal and succeeds when it was delivered. The master
// then reads the configuration again and, when that fails (a port it cannot bind, a file it
// cannot read), logs the reason and goes on with its old workers and the old configuration.
// When it took the configuration it starts a new generation of workers: the reload counts once
// the master has a child it did not have before.
Status reload_and_confirm(const WafHost& host, std::int32_t master) {
    auto unconfirmed = [](const std::string& why) { return fail(fmt::format("Failed to reload nginx: {}", why)); };
    const auto before = children_of(host, master);
    if (!before) return unconfirmed(before.error().message);
    if (auto st = reload_nginx(host); !st) return st;
    const utils::Deadline wait(host.reload_wait);
    for (;;) {
        const auto now = children_of(host, master);
        if (!now) return unconfirmed(now.error().message);
        const bool new_generation =
            std::any_of(now->begin(), now->end(), [&](std::int32_t pid) { return !before->contains(pid); });
        if (new_generation) return {};
        if (wait.over()) {
            return unconfirmed(fmt::format(
                "nginx master {} started no new workers within {}s, so it kept its previous configuration "
                "(its error log tells why)",
                master, std::chrono::duration_cast<std::chrono::seconds>(host.reload_wait).count()));
        }
        wait.pause(std::chrono::milliseconds(100));
    }
}

// The audit log holds whole requests, credentials included: readable by root only. ModSecurity
// keeps the mode of a file that exists.
void prepare_audit_log(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        log::warn(kTarget, "Failed to restrict the audit log {}: {}", path, errno_text(errno));
    }
    if (fd >= 0) ::close(fd);
}

// ---- the file set ----

struct Staged {
    std::string from;
    std::string to;
};

// Writes the new file set as candidates beside the live files; the candidate nginx.conf names
// only candidates. Gives the candidate nginx.conf and the renames that make the set live.
Result<std::pair<std::string, std::vector<Staged>>> stage(const WafHost& host, const WafData& data) {
    const WafPaths& p = host.paths;
    const std::string suffix(kCandidate);
    std::vector<Staged> renames;
    for (std::size_t i = 0; i < data.sites.size(); ++i) {
        const auto& tls = data.sites[i].tls;
        if (!tls) continue;
        Staged cert{p.site_cert(i) + suffix, p.site_cert(i)};
        Staged key{p.site_key(i) + suffix, p.site_key(i)};
        if (auto st = utils::write_atomic(cert.from, tls->certificate.pem_encoded); !st) return tl::unexpected(st.error());
        if (auto st = utils::write_atomic_with_mode(key.from, tls->private_key, 0600); !st) {
            return tl::unexpected(st.error());
        }
        renames.push_back(std::move(cert));
        renames.push_back(std::move(key));
    }
    Staged modsec{p.modsec_main_conf() + suffix, p.modsec_main_conf()};
    if (auto st = utils::write_atomic(modsec.from, render_modsec_main_conf(data, p.audit_log)); !st) {
        return tl::unexpected(st.error());
    }
    renames.push_back(std::move(modsec));
    const std::string conf = p.nginx_conf() + suffix;
    if (auto st = utils::write_atomic(conf, render_nginx_conf(data, NginxConfFiles{p.dir, suffix, p.pid_file})); !st) {
        return tl::unexpected(st.error());
    }
    return std::make_pair(conf, std::move(renames));
}

// The WAF directory is the daemon's own: a link there would take every file of the set, and nginx
// with it, elsewhere. "create {dir}: {}".
Status make_waf_dir_own(const WafPaths& p) {
    const std::string root = std::filesystem::path(p.dir).lexically_normal().parent_path().string();
    if (auto st = utils::prepare_own_dir(root, p.dir); !st) return fail(fmt::format("create {}: {}", p.dir, st.error().message));
    return {};
}

std::string previous_copy_of(const std::string& live) { return live + std::string(kPrevious); }

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The live site certificates and keys, in name order.
std::vector<std::string> live_site_files(const WafPaths& p) {
    std::vector<std::string> live;
    if (DIR* d = ::opendir(p.dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (is_site_file(name) && !ends_with(name, ".tmp")) live.push_back(p.dir + "/" + std::string(name));
        }
        ::closedir(d);
    }
    std::sort(live.begin(), live.end());
    return live;
}

// Keeps every live file of the set (site certificates and keys, modsec-main.conf, anchor.conf,
// nginx.conf last) under its previous copy's name. Nothing live changes; on failure no copy is left.
Result<std::vector<std::string>> keep_previous_copies(const WafPaths& p) {
    std::vector<std::string> live = live_site_files(p);
    live.push_back(p.modsec_main_conf());
    live.push_back(p.anchor_conf());
    live.push_back(p.nginx_conf());

    std::vector<std::string> kept;
    for (const auto& path : live) {
        if (!is_regular_file(path)) continue;
        if (auto st = utils::keep_as(path, previous_copy_of(path)); !st) {
            for (const auto& done : kept) ::unlink(previous_copy_of(done).c_str());
            return tl::unexpected(std::move(st.error()));
        }
        kept.push_back(path);
    }
    return kept;
}

// The marker of a swap under way lists the live files it kept previous copies of ("kept PATH") and
// those the new set adds ("created PATH"): enough to restore the previous files after a kill.
Status write_pending(const WafPaths& p, const SwappedSet& set) {
    std::string text;
    for (const auto& path : set.kept) text += "kept " + path + "\n";
    for (const auto& path : set.created) text += "created " + path + "\n";
    return utils::write_atomic(p.pending(), text);
}

// The set a marker the daemon could not use was there to name, told by the previous copies beside
// the live files: those it kept, the set's live files first and nginx.conf last, as a swap keeps
// them. What the swap created is not known, so nothing is taken for that: the previous set comes
// back over it, and a file the swap added beside that set stays unused.
SwappedSet set_of_previous_copies(const WafPaths& p) {
    const auto rank = [](std::string_view name) {
        if (name == "nginx.conf") return 3;
        if (name == "anchor.conf") return 2;
        if (name == "modsec-main.conf") return 1;
        return is_site_file(name) && !ends_with(name, ".tmp") ? 0 : -1;
    };
    std::vector<std::pair<int, std::string>> found;
    if (DIR* d = ::opendir(p.dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (!ends_with(name, kPrevious)) continue;
            const std::string_view live = name.substr(0, name.size() - kPrevious.size());
            const std::string path = p.dir + "/" + std::string(live);
            if (rank(live) >= 0 && is_regular_file(previous_copy_of(path))) found.emplace_back(rank(live), path);
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    SwappedSet set;
    for (auto& f : found) set.kept.push_back(std::move(f.second));
    return set;
}

// A marker the reader could not use (no regular file, not UTF-8, a file outside the WAF directory
// named) has been moved aside, but a deploy was under way all the same: its previous copies are
// named in a marker written anew, so that the start puts them back as it does for a readable one,
// and one cut short again finishes the next time. Nothing when no copy is left.
Result<std::optional<SwappedSet>> pending_of_damaged_marker(const WafPaths& p) {
    SwappedSet set = set_of_previous_copies(p);
    if (set.kept.empty()) return std::nullopt;
    if (auto st = write_pending(p, set); !st) return tl::unexpected(std::move(st.error()));
    log::warn(kTarget, "The marker of an interrupted WAF deploy was unusable: its previous copies are put back");
    return set;
}

// Nothing when no marker is there. One the reader could not use goes aside, and the previous
// copies beside the live files tell the set (pending_of_damaged_marker): a deploy that waited on it
// would wait for good.
Result<std::optional<SwappedSet>> read_pending(const WafPaths& p) {
    const utils::AsideWatch watch;
    auto text = utils::read_text_file_if_present(p.pending());
    if (watch.at(p.pending())) return pending_of_damaged_marker(p);
    if (!text) return fail(fmt::format("Failed to read {}: {}", p.pending(), text.error().message));
    SwappedSet set;
    if (!*text) return std::nullopt;
    for (std::string_view rest = **text; !rest.empty();) {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        const bool kept = line.starts_with("kept ");
        if (!kept && !line.starts_with("created ")) continue;
        const std::string_view path = line.substr(kept ? 5 : 8);
        // Only files of the WAF directory are ever restored or removed.
        const std::string_view name = path.substr(std::min(path.size(), p.dir.size() + 1));
        if (!path.starts_with(p.dir + "/") || name.empty() || name.find('/') != std::string_view::npos) {
            const auto why = fmt::format("{}: not a file of {}", path, p.dir);
            if (utils::move_aside(p.pending(), why)) return pending_of_damaged_marker(p);
            return fail(why);
        }
        (kept ? set.kept : set.created).emplace_back(path);
    }
    return set;
}

// The record of the set the running nginx serves: the site files, modsec-main.conf and nginx.conf,
// recorded once nginx confirmed the set and dropped before anything that may change what it runs.
// A kill between a reload and the record leaves none, and the next start reloads.
service::ServedRecord served_record(const WafPaths& p) { return service::ServedRecord(p.loaded(), kTarget); }

std::vector<std::string> served_files(const WafPaths& p) {
    auto files = live_site_files(p);
    files.push_back(p.modsec_main_conf());
    files.push_back(p.nginx_conf());
    return files;
}

Status record_served(const WafPaths& p) { return served_record(p).record(served_files(p)); }

// Why the previous copy of `live` cannot go back, when it cannot: what stands there is no text file
// of the daemon's (a directory, a fifo, a link, bytes that are no UTF-8), which its reader moves
// aside, so the file it kept is lost; or it was moved aside by an earlier put-back (its mark
// stands); or it cannot be read, and nothing tells what it is. Nothing when it can, or when it is
// not there (moved back already).
std::optional<std::string> unusable_previous_copy(const std::string& live) {
    const std::string copy = previous_copy_of(live);
    const utils::AsideWatch watch;
    const auto read = utils::read_text_file_if_present(copy);
    if (const auto moved = watch.at(copy)) {
        return fmt::format("{} is unusable ({}) and was moved aside as {}", copy, moved->why, moved->aside);
    }
    if (!read) return fmt::format("Failed to read {}: {}", copy, read.error().message);
    return std::nullopt;
}

// Moves the previous copies back under the live names and removes the files only the new set had;
// once the previous set is whole again, drops the marker of the swap. Can be repeated: a restore
// cut short by a kill is finished by the next one. A previous copy that cannot go back
// (unusable_previous_copy) leaves its live file as it is and the marker in place.
Status restore_previous_files(const WafPaths& p, const SwappedSet& set) {
    Status result;
    auto note = [&](std::string text) {
        if (result) result = fail(std::move(text));
    };
    for (const auto& path : set.created) {
        // The swap creates regular files only; anything else there is not of its making.
        if (!is_regular_file(path)) continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) note(fmt::format("remove {}: {}", path, errno_text(errno)));
    }
    for (const auto& path : set.kept) {
        if (auto unusable = unusable_previous_copy(path)) {
            note(std::move(*unusable));
            continue;
        }
        if (::rename(previous_copy_of(path).c_str(), path.c_str()) != 0) {
            const int err = errno;
            // Moved back already by a restore that was cut short.
            if (err == ENOENT && is_regular_file(path)) continue;
            note(fmt::format("rename {} -> {}: {}", previous_copy_of(path), path, errno_text(err)));
            continue;
        }
        // A live file the swap had not reached yet is the same file as its copy, and rename
        // leaves both names then.
        ::unlink(previous_copy_of(path).c_str());
    }
    if (result) ::unlink(p.pending().c_str());
    return result;
}

// Whether a put-back that could not finish left nothing of the previous set to lose: each previous
// copy its marker names went back, or was moved aside as unusable, and one was.
bool previous_set_lost(const WafPaths& p) {
    const auto set = read_pending(p);
    if (!set || !*set) return false;
    bool lost = false;
    struct stat st {};
    for (const auto& path : (*set)->kept) {
        const std::string copy = previous_copy_of(path);
        if (::lstat(copy.c_str(), &st) == 0) return false;
        if (::lstat(utils::moved_aside_mark(copy).c_str(), &st) == 0) {
            lost = true;
        } else if (!is_regular_file(path)) {
            return false;
        }
    }
    return lost;
}

// Removes what an earlier deploy left staged, and the previous copies it kept unless a marker
// names them: those are the only copy of the deployed set until it is restored.
// The files a deploy left are the LKG now: those moved aside at an earlier start are no longer
// unknown, and neither is what a marker moved aside named.
void settle_waf_lkg(const WafPaths& p) {
    for (const std::string& file : {p.nginx_conf(), p.anchor_conf(), p.pending()}) {
        if (auto settled = utils::settle_moved_aside(file); !settled) log::warn(kTarget, "{}", settled.error().message);
    }
    // And a previous copy of an earlier set that a put-back found unusable: that set is gone.
    const std::string copy_mark = std::string(kPrevious) + ".moved-aside";
    remove_entries(p.dir, [&](std::string_view name) { return ends_with(name, copy_mark); });
}

void remove_leftovers(const WafPaths& p) {
    struct stat st {};
    const bool pending = ::lstat(p.pending().c_str(), &st) == 0;
    remove_entries(p.dir, [&](std::string_view name) {
        return is_staged_file(name) || (!pending && ends_with(name, kPrevious));
    });
}

// A deploy cut short between its first file change and its commit, or a restore cut short, left
// the marker: the previous files of that deploy are restored. Nothing to do without a marker, nor
// the mark of one moved aside (which is read under the caller's watch).
Status restore_files_of_interrupted_deploy(const WafPaths& p) {
    struct stat st {};
    if (::lstat(p.pending().c_str(), &st) != 0 && ::lstat(utils::moved_aside_mark(p.pending()).c_str(), &st) != 0) {
        return {};
    }
    auto set = read_pending(p);
    if (!set) return fail(fmt::format("WAF files of an interrupted deploy unreadable: {}", set.error().message));
    if (!*set) return {};
    if (auto restored = restore_previous_files(p, **set); !restored) {
        return fail(fmt::format("WAF files of an interrupted deploy not put back: {}", restored.error().message));
    }
    log::warn(kTarget, "Put back the WAF files of an interrupted deploy");
    return {};
}

// The previous set is given up: the marker goes first (for a deploy, its commit), then the
// previous copies. While the marker stays, a start puts the previous set back, so the copies stay
// with it.
Status drop_previous_copies(const WafPaths& p, const SwappedSet& set) {
    if (::unlink(p.pending().c_str()) != 0 && errno != ENOENT) {
        return fail(fmt::format("{}: remove {}: {}", kCommitFailed, p.pending(), errno_text(errno)));
    }
    for (const auto& path : set.kept) ::unlink(previous_copy_of(path).c_str());
    return {};
}

// Moves a checked set into place: certificates, keys and modsec-main.conf by rename, then the
// anchor's rule text and the live nginx.conf, then the site files the new set no longer names.
// The previous set is kept as copies and a marker names it before the first live file changes; a
// step that fails restores it whole, and so does the next start after a kill.
Result<SwappedSet> swap_in(const WafHost& host, const WafData& data, const std::vector<Staged>& renames) {
    const WafPaths& p = host.paths;
    auto kept = keep_previous_copies(p);
    if (!kept) return tl::unexpected(kept.error());
    SwappedSet set{std::move(*kept), {}};
    std::vector<std::string> targets;
    for (const auto& r : renames) targets.push_back(r.to);
    targets.push_back(p.anchor_conf());
    targets.push_back(p.nginx_conf());
    for (const auto& t : targets) {
        if (!set.kept_previous_of(t)) set.created.push_back(t);
    }
    if (auto st = write_pending(p, set); !st) {
        (void)drop_previous_copies(p, set);  // a marker left names files that are live already
        return tl::unexpected(st.error());
    }
    auto restore_and_fail = [&](Error error) -> Result<SwappedSet> {
        if (auto st = restore_previous_files(p, set); !st) {
            log::error(kTarget, "Failed to restore the previous WAF files: {}", st.error().message);
        }
        return tl::unexpected(std::move(error));
    };
    for (const auto& r : renames) {
        if (auto st = utils::replace_own_file(r.from, r.to); !st) {
            return restore_and_fail(Error(fmt::format("rename {} -> {}: {}", r.from, r.to, st.error().message)));
        }
    }
    if (auto st = utils::write_atomic(p.anchor_conf(), render_waf_anchor_rules(data.sites)); !st) {
        return restore_and_fail(st.error());
    }
    if (auto st = utils::write_atomic(p.nginx_conf(), render_nginx_conf(data, NginxConfFiles{p.dir, "", p.pid_file}));
        !st) {
        return restore_and_fail(st.error());
    }
    std::set<std::string, std::less<>> named;
    for (const auto& r : renames) named.insert(std::filesystem::path(r.to).filename().string());
    remove_entries(p.dir, [&](std::string_view name) { return is_site_file(name) && !named.contains(name); });
    return set;
}

}  // namespace

Result<SwappedSet> stage_check_swap(const WafHost& host, const WafData& data) {
    remove_leftovers(host.paths);
    auto staged = stage(host, data);
    if (!staged) {
        remove_leftovers(host.paths);
        return tl::unexpected(staged.error());
    }
    if (auto st = test_nginx_config(host, staged->first); !st) {
        // The live files stay exactly as they were; no copy of the refused keys is left behind.
        remove_leftovers(host.paths);
        return tl::unexpected(st.error());
    }
    auto swapped = swap_in(host, data, staged->second);
    remove_entries(host.paths.dir, is_staged_file);
    return swapped;
}

namespace {

// nginx runs what it ran before the set was swapped in, whose files are back: the previous set
// again when it ran on one, nothing when this deploy started it. Of what runs when this deploy
// started nginx, only a master its start created (`started`) is stopped: another one served
// before the deploy (a look that missed it) and is returned to the previous set, never stopped.
// False when that failed (logged).
bool run_previous_nginx(const WafHost& host, const SwappedSet& set, std::optional<std::int32_t> master,
                        const service::StartedMaster& started) {
    const bool previous_set = set.kept_previous_of(host.paths.nginx_conf());
    if (!master || !previous_set) {
        const auto found = running_master(host);
        if (!found) {
            log::error(kTarget, "{}", found.error());
            return false;
        }
        if (!master && *found && !started.created(**found)) {
            if (!previous_set) {
                log::error(kTarget, "nginx (pid {}) was not started by this deploy: left running", **found);
                return false;
            }
            master = *found;
        } else {
            if (*found) {
                if (auto st = stop_and_wait(host, **found); !st) {
                    log::error(kTarget, "{}", st.error().message);
                    return false;
                }
            }
            log::warn(kTarget, "Previous WAF files restored");
            return true;
        }
    }
    if (auto st = reload_and_confirm(host, *master); !st) {
        log::error(kTarget, "nginx did not take the previous WAF configuration again: {}", st.error().message);
        return false;
    }
    (void)record_served(host.paths);  // logged; without it the next start reloads the same set
    log::warn(kTarget, "nginx (WAF) runs the previous configuration again");
    return true;
}

// The anchor holds the rules of the previous set again (none when there was none).
void put_back_anchor(pf::PfctlOps& ops, const WafHost& host, const SwappedSet& set) {
    const WafPaths& p = host.paths;
    std::string rules;
    if (set.kept_previous_of(p.anchor_conf())) {
        auto text = utils::read_own_file(p.anchor_conf());
        if (!text || !*text) {
            log::error(kTarget, "Failed to read {}: {}", p.anchor_conf(), text ? errno_text(ENOENT) : text.error().message);
            return;
        }
        rules = std::move(**text);
    }
    if (auto st = pf::apply_anchor(ops, kAnchor, rules, p.anchor_temp); !st) {
        log::error(kTarget, "Failed to load the previous WAF anchor 'waf': {}", st.error().message);
        return;
    }
    log::warn(kTarget, "PF anchor 'waf' holds the previous rules again");
}

// The swapped-in set cannot stay (nginx did not take it, its record or its commit failed, or pf
// refused its anchor): the previous files are restored, nginx runs what it ran before and, once pf
// took the set's anchor (`anchor_ops`), the anchor holds the previous rules again. When the
// previous files cannot all come back after nginx took the set (`nginx_took`), nginx, and pf once
// it took the anchor, stay on this set: gives the text that says so.
std::optional<std::string> return_to_previous_set(const WafHost& host, const SwappedSet& set,
                                                  std::optional<std::int32_t> master,
                                                  const service::StartedMaster& started, bool nginx_took,
                                                  pf::PfctlOps* anchor_ops = nullptr) {
    const utils::PuttingBack putting_back;
    served_record(host.paths).drop();
    // The nginx that served ran files of which no nginx.conf was there to keep (one moved aside):
    // nothing can take it back to them, so it is left as it runs, neither reloaded nor stopped.
    // This set's nginx.conf goes aside too: no start takes it for what nginx runs.
    if (master && !set.kept_previous_of(host.paths.nginx_conf())) {
        (void)utils::move_aside(host.paths.nginx_conf(), "the previous WAF files were lost");
        if (auto st = restore_previous_files(host.paths, set); !st) {
            log::error(kTarget, "Failed to restore the previous WAF files: {}", st.error().message);
        }
        return service::previous_files_lost(kTarget, "WAF", "nginx", *master);
    }
    if (auto st = restore_previous_files(host.paths, set); !st) {
        log::error(kTarget, "Failed to restore the previous WAF files: {}", st.error().message);
        if (!nginx_took) return std::nullopt;
        return std::string(anchor_ops ? kNginxAndAnchorLeft : kNginxLeft);
    }
    if (run_previous_nginx(host, set, master, started) && anchor_ops) put_back_anchor(*anchor_ops, host, set);
    return std::nullopt;
}

// The swapped-in set cannot stay, and nothing tells whether an nginx of the daemon's runs: the
// previous files are restored and no nginx is touched. One that ran was not signalled: it still
// runs the previous set, which is back under it, and its record still names that set. Gives the
// text that says so.
std::string put_back_files_alone(const WafHost& host, const SwappedSet& set) {
    const auto st = restore_previous_files(host.paths, set);
    if (!st) log::error(kTarget, "Failed to restore the previous WAF files: {}", st.error().message);
    return service::files_back_alone(kTarget, st.has_value(), "WAF", "nginx", " until the next start");
}

// The failure, followed by what runs when it is not what ran before.
tl::unexpected<WafError> failed_with(std::string failure, const std::optional<std::string>& runs) {
    return other(runs ? fmt::format("{}; {}", failure, *runs) : std::move(failure));
}

tl::expected<std::string, WafError> deploy_sites(pf::PfctlOps& ops, const WafData& data, const WafHost& host) {
    const WafPaths& p = host.paths;

    // Before nginx's check, which already opens the audit log.
    prepare_audit_log(p.audit_log);
    // The daemon's reader moves aside an nginx.conf it cannot use, as a start would: no previous
    // copy is kept of it, and a put-back then knows the previous files lost.
    (void)utils::read_text_file_if_present(p.nginx_conf());
    auto swapped = stage_check_swap(host, data);
    if (!swapped) return other(swapped.error().message);

    const service::RanBefore ran(running_master(host));
    if (!ran.known()) {
        // Nothing is started beside an nginx that may be the daemon's, nor stopped: the previous
        // set goes back under whatever runs.
        return other(fmt::format("{}; {}", ran.why_unknown(), put_back_files_alone(host, *swapped)));
    }
    const auto master = ran.master();
    served_record(p).drop();
    service::StartedMaster started;
    const Status took = master ? reload_and_confirm(host, *master) : start_nginx(host, &started);
    if (!took) {
        return failed_with(took.error().message, return_to_previous_set(host, *swapped, master, started, false));
    }
    // Without the record the next start would not trust this nginx and reload it: the set goes
    // back like one nginx did not take.
    if (auto st = record_served(p); !st) {
        return failed_with(fmt::format("{}: {}", kRecordFailed, st.error().message),
                           return_to_previous_set(host, *swapped, master, started, true));
    }
    log::info(kTarget, "nginx (WAF) {}", master ? "reloaded" : "started");

    // anchor.conf went live with the set; pf follows only now that nginx serves the new ports. A
    // set pf refuses to route to goes back like one nginx did not take.
    if (auto st = pf::apply_anchor(ops, kAnchor, render_waf_anchor_rules(data.sites), p.anchor_temp); !st) {
        return failed_with(st.error().message, return_to_previous_set(host, *swapped, master, started, true));
    }
    // The commit: while the marker stays, the next start puts the previous set back, so a deploy
    // that cannot drop it is not done, and nginx and the anchor go back too.
    if (auto st = drop_previous_copies(p, *swapped); !st) {
        return failed_with(st.error().message, return_to_previous_set(host, *swapped, master, started, true, &ops));
    }
    log::info(kTarget, "PF anchor 'waf' reloaded");
    settle_waf_lkg(p);
    return std::string(kDone);
}

// pf stops sending traffic to nginx before nginx stops, and nothing else changes until pf has:
// an anchor load that fails (or that a stop cuts) leaves nginx running on the deployed files and
// its record. Once the anchor is empty the switch-off goes on to the end whatever the stop of
// nginx gives, so the files never say the WAF runs while nginx is stopped; an nginx that outlasts
// its stop runs with no marker, and the next start stops it.
tl::expected<std::string, WafError> disable(pf::PfctlOps& ops, const WafHost& host) {
    const WafPaths& p = host.paths;
    if (auto st = pf::apply_anchor(ops, kAnchor, "", p.anchor_temp); !st) return other(st.error().message);
    served_record(p).drop();
    Status stopped;
    if (const auto master = running_master(host); !master) {
        stopped = fail(master.error());
        log::warn(kTarget, "Failed to stop nginx on WAF disable: {}", stopped.error().message);
    } else if (*master) {
        stopped = stop_and_wait(host, **master);
        if (!stopped) log::warn(kTarget, "Failed to stop nginx on WAF disable: {}", stopped.error().message);
    }
    // nginx.conf first: it marks a deployed WAF, so a kill part-way leaves an idle one. One that
    // cannot be removed has the next start run the WAF again: the deploy is not done, and the rest
    // of the set stays for that start.
    std::optional<std::string> kept;
    if (::unlink(p.nginx_conf().c_str()) != 0 && errno != ENOENT) {
        kept = fmt::format("remove {}: {}; {}", p.nginx_conf(), errno_text(errno), kWafKept);
    } else {
        for (const std::string& file : {p.anchor_conf(), p.modsec_main_conf()}) ::unlink(file.c_str());
        prepare_waf_dir(p.dir);
    }
    remove_leftovers(p);
    // The WAF is off, but an nginx that outlasted its stop is not: the deploy is not done.
    if (!stopped) return failed_with(stopped.error().message, kept);
    if (kept) return other(std::move(*kept));
    log::info(kTarget, "WAF disabled (no sites)");
    settle_waf_lkg(p);
    return std::string(kDone);
}

// Loads the anchor with the text of the deployed set, which pf lost at a reboot.
Status reload_waf_anchor_lkg(pf::PfctlOps& ops, const WafPaths& p) {
    const utils::AsideWatch watch;
    auto rules = utils::read_text_file_if_present(p.anchor_conf());
    // The anchor keeps what pf holds: nothing tells what the rules moved aside were.
    if (const auto moved = watch.at(p.anchor_conf())) return fail(service::lkg_moved_aside(*moved));
    if (!rules) {
        return fail(fmt::format("WAF anchor LKG unreadable: Failed to read {}: {}", p.anchor_conf(), rules.error().message));
    }
    if (!*rules) return fail(fmt::format("WAF anchor LKG unreadable: {}", errno_text(ENOENT)));
    if (auto applied = pf::apply_anchor(ops, kAnchor, **rules, p.anchor_temp); !applied) {
        return fail(fmt::format("WAF anchor reload from LKG failed: {}", applied.error().message));
    }
    return {};
}

}  // namespace

bool SwappedSet::kept_previous_of(const std::string& path) const {
    return std::find(kept.begin(), kept.end(), path) != kept.end();
}

std::string display_waf_error(const WafError& err) {
    if (err.kind == WafError::Kind::NginxNotAvailable) return "nginx not available";
    return err.text;
}

void prepare_waf_dir(const std::string& dir) { remove_entries(dir, is_site_file); }

unsigned online_processors() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

tl::expected<std::string, WafError> deploy_waf(pf::PfctlOps& ops, const WafData& data, const WafHost& host) {
    if (!utils::is_executable(host.paths.nginx)) return tl::unexpected(WafError{WafError::Kind::NginxNotAvailable, ""});
    if (auto problem = validate_waf(data)) return tl::unexpected(WafError{WafError::Kind::InvalidInput, std::move(*problem)});
    if (!data.sites.empty()) {
        if (auto problem = check_worker_count(data, host.processors())) {
            return tl::unexpected(WafError{WafError::Kind::InvalidInput, std::move(*problem)});
        }
    }
    if (auto st = make_waf_dir_own(host.paths); !st) return tl::unexpected(WafError{WafError::Kind::CreateDir, st.error().message});
    // The set a cut-short deploy half swapped is restored before anything else changes; while it
    // cannot be, its previous copies stay and nothing is deployed over them. Once none is left (the
    // rest went back, the copies that could not were moved aside as unusable), nothing of that set
    // is there to lose, and this deploy replaces it.
    if (auto st = restore_files_of_interrupted_deploy(host.paths); !st) {
        if (!previous_set_lost(host.paths)) return other(st.error().message);
        log::warn(kTarget, "{}; no previous copy is left, the deploy replaces that set", st.error().message);
    }
    if (data.sites.empty()) return disable(ops, host);
    return deploy_sites(ops, data, host);
}

namespace {

std::optional<std::string> restore_waf_lkg(pf::PfctlOps& ops, const WafHost& host) {
    const WafPaths& p = host.paths;
    if (!utils::is_executable(p.nginx)) {
        log::warn(kTarget, "nginx not available at {}", p.nginx);
        return std::nullopt;
    }
    auto failed = [](std::string text) { return service::restore_failed(kTarget, std::move(text)); };
    const utils::AsideWatch watch;
    if (auto st = make_waf_dir_own(p); !st) return failed(st.error().message);
    // nginx and the anchor are brought to the restored set below.
    if (auto restored = restore_files_of_interrupted_deploy(p); !restored) return failed(restored.error().message);
    remove_leftovers(p);
    // The marker of a deployed WAF is what nginx is started on: the daemon's own regular file of
    // text, never a link followed to somebody else's configuration.
    const auto marker = utils::read_text_file_if_present(p.nginx_conf());
    if (!marker) {
        return failed(fmt::format("WAF LKG config unusable: Failed to read {}: {}", p.nginx_conf(), marker.error().message));
    }
    // One moved aside is no sign of a deploy cut short: an nginx that runs serves what nothing
    // tells now, and is left as it runs.
    if (const auto moved = watch.at(p.nginx_conf())) return failed(service::lkg_moved_aside(*moved));
    if (!*marker) {
        // An nginx that a first deploy started before it was cut short runs files that are gone.
        const auto master = running_master(host);
        if (!master) return failed(master.error());
        if (*master) {
            served_record(p).drop();
            if (auto stopped = stop_and_wait(host, **master); !stopped) return failed(stopped.error().message);
            log::warn(kTarget, "Stopped nginx (WAF) of an interrupted deploy");
        }
        log::info(kTarget, "No WAF LKG config found, WAF idle");
        return std::nullopt;
    }
    prepare_audit_log(p.audit_log);
    // An nginx that outlived the daemon is left alone only when its record names the files on
    // disk; otherwise it is reloaded (which keeps its connections) and confirmed as a deploy does.
    const auto found = running_master(host);
    std::optional<std::string> failure;
    if (!found) {
        // Nothing is signalled, nor started beside an nginx that may be the daemon's; the anchor
        // of the deployed set needs neither.
        failure = failed(fmt::format("WAF nginx restore from LKG failed: {}", found.error()));
    } else if (const auto master = *found; master && served_record(p).matches(served_files(p))) {
        log::info(kTarget, "nginx (WAF) already runs the LKG config");
    } else if (auto refused = service::lkg_refused(
                   kTarget, p.nginx_conf(), service::service_command(host.paths.nginx, {"-c", p.nginx_conf(), "-t"}),
                   host.runner)) {
        // What nginx itself refuses would fail the reload or the start: what runs is left as it runs.
        return refused;
    } else {
        served_record(p).drop();
        const Status took = master ? reload_and_confirm(host, *master) : start_nginx(host);
        if (!took) return failed(fmt::format("WAF nginx restore from LKG failed: {}", took.error().message));
        (void)record_served(p);  // logged; without it the next start reloads the same set again
        log::info(kTarget, "nginx (WAF) {} from LKG config", master ? "reloaded" : "started");
    }

    if (auto st = reload_waf_anchor_lkg(ops, p); !st) {
        auto text = failed(std::move(st.error().message));
        if (!failure) failure = std::move(text);
    }
    return failure;
}

}  // namespace

std::optional<std::string> init_waf(pf::PfctlOps& ops, const WafHost& host) {
    // A marker that could not be used, moved aside now or at an earlier start, named a deploy that
    // was cut short: its previous copies came back, but what it created is not known. The start
    // goes on with the files there, and tells it until a deploy settles it.
    const utils::AsideWatch watch;
    auto failure = restore_waf_lkg(ops, host);
    if (const auto moved = watch.at(host.paths.pending())) {
        auto text = service::restore_failed(
            kTarget, fmt::format("WAF deploy marker {} is unusable ({}) and was moved aside as {}: the files of an "
                                 "interrupted deploy are known only by their previous copies",
                                 moved->path, moved->why, moved->aside));
        failure = failure ? *failure + "; " + text : std::move(text);
    }
    return failure;
}

}  // namespace zelkor::waf
