#include "lb/deploy.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "lb/certs.hpp"
#include "lb/evict.hpp"
#include "lb/haproxy_config.hpp"
#include "lb/model/lkg.hpp"
#include "lb/model/validate.hpp"
#include "lb/udp.hpp"
#include "pf/anchor.hpp"
#include "service/pid.hpp"
#include "service/restore.hpp"
#include "service/served.hpp"
#include "utils/deadline.hpp"
#include "utils/fd.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zelkor::lb {
namespace {

constexpr std::string_view kTarget = "zelkor_edge_daemon::lb::apply";
constexpr std::string_view kDone = "Deploy LB done";
constexpr std::string_view kRecordFailed = "Failed to record the LB configuration haproxy runs";
constexpr std::string_view kNotPutBack =
    "the previous LB files cannot be put back: haproxy is left on the files of this deploy";

using DeployResult = tl::expected<std::string, LbError>;

tl::unexpected<LbError> other(std::string text) { return tl::unexpected(LbError::other(std::move(text))); }
tl::unexpected<LbError> other(const Error& err) { return other(err.message); }

void remove_quietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// The whole candidate configuration, readable by its owner only like the certificates it names:
// it becomes the live file by a rename and keeps this mode. Created afresh, so a link planted at
// the candidate's name is replaced, never written through.
Status write_candidate(const std::string& path, std::string_view text) {
    if (auto st = utils::write_new_file(path, text, kHaproxyConfigMode); !st) {
        return fail(fmt::format("Failed to write {}: {}", path, st.error().message));
    }
    return {};
}

// The whole file, or nothing when it does not exist; "Failed to read {}: {}" otherwise.
Result<std::optional<std::string>> read_whole(const std::string& path, mode_t& mode) {
    auto content = utils::read_own_file(path, &mode);
    if (!content) return fail(fmt::format("Failed to read {}: {}", path, content.error().message));
    return content;
}

// The second name of a live file a deploy keeps for its put-back.
std::string kept_name(const std::string& path) { return path + ".prev"; }

// Removes `path`; true once nothing is there. A failure is logged.
bool remove_logged(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    log::warn(kTarget, "Failed to remove {}: {}", path, errno_text(errno));
    return false;
}

// The live files a swap replaces, as they were, so an unconfirmed configuration can be taken back
// byte for byte. Each is kept under a second name ("{path}.prev"), so that putting it back is a
// rename and needs no room for new data; the kept names go when the deploy ends. Files that did
// not exist are removed again. A file that cannot be read whole or kept cannot be put back, so
// the swap must not start.
class LiveFiles {
public:
    LiveFiles() = default;
    LiveFiles(const LiveFiles&) = delete;
    LiveFiles& operator=(const LiveFiles&) = delete;
    LiveFiles(LiveFiles&& other) noexcept : saved_(std::exchange(other.saved_, {})) {}
    LiveFiles& operator=(LiveFiles&&) = delete;
    ~LiveFiles() {
        for (const auto& s : saved_) {
            if (s.content) ::unlink(kept_name(s.path).c_str());
        }
    }

    Status save(const std::string& path) {
        Saved s{path, std::nullopt, 0600};
        auto content = read_whole(path, s.mode);
        if (!content) return tl::unexpected(std::move(content.error()));
        s.content = std::move(*content);
        if (s.content) {
            if (auto kept = utils::keep_as(path, kept_name(path)); !kept) return kept;
        }
        saved_.push_back(std::move(s));
        return {};
    }

    // Whether `path` was there to keep: one moved aside as damaged, or never there, was not.
    bool kept(const std::string& path) const {
        for (const auto& s : saved_) {
            if (s.path == path) return s.content.has_value();
        }
        return false;
    }

    // True when every file is back as it was.
    bool restore() const {
        bool back = true;
        for (const auto& s : saved_) {
            if (!s.content) {
                back = remove_logged(s.path) && back;
                continue;
            }
            const std::string kept = kept_name(s.path);
            if (::rename(kept.c_str(), s.path.c_str()) == 0) {
                // A file the swap left alone is the kept one itself, and rename leaves both names.
                ::unlink(kept.c_str());
                continue;
            }
            const int err = errno;
            if (auto st = utils::write_atomic_with_mode(s.path, *s.content, s.mode); !st) {
                log::warn(kTarget, "Failed to put back {}: rename {} -> {}: {}; {}", s.path, kept, s.path,
                          errno_text(err), st.error().message);
                back = false;
            }
        }
        return back;
    }

private:
    struct Saved {
        std::string path;
        std::optional<std::string> content;
        mode_t mode;
    };
    std::vector<Saved> saved_;
};

// The kept names of the live files in `dir` (a real directory, never one reached through a
// link) whose names `is_live` accepts.
void add_kept_names_in(const std::string& dir, bool (*is_live)(std::string_view), std::vector<std::string>& out) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    constexpr std::string_view kKept = ".prev";
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.ends_with(kKept) && is_live(name.substr(0, name.size() - kKept.size()))) {
            out.push_back(dir + "/" + std::string(name));
        }
    }
    ::closedir(d);
}

// The kept copies a deploy cut short, or one whose clean-up found the disk read-only, left
// behind. A start rewrites the live files from the LKG (or stops haproxy) and needs none of them:
// they go, and with them the old private keys a kept certificate holds.
void remove_kept_copies(const LbPaths& paths) {
    std::vector<std::string> kept;
    struct stat st {};
    if (::lstat(kept_name(paths.config).c_str(), &st) == 0) kept.push_back(kept_name(paths.config));
    add_kept_names_in(lb_cert_dir(paths.cert_base), [](std::string_view name) { return name.ends_with(".pem"); }, kept);
    add_kept_names_in(paths.cert_base, [](std::string_view name) { return crt_list_file_key(name).has_value(); }, kept);
    for (const auto& path : kept) {
        // A directory under a kept name is no copy of a deploy's, and unlink cannot take it: it
        // goes aside (remove_own_file), or it would be met at every start.
        const bool directory = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (auto removed = utils::remove_own_file(path); !removed) {
            log::warn(kTarget, "Failed to remove {}: {}", path, removed.error().message);
        } else if (!directory) {
            log::warn(kTarget, "Removed {}, left by an interrupted LB deploy", path);
        }
    }
}

// What haproxy reads for `data`: haproxy.cfg and the certificate and crt-list files it names.
std::vector<std::string> live_file_paths(const LbHost& host, const LbData& data) {
    std::vector<std::string> paths{host.paths.config};
    for (const auto& cert : data.certificates) paths.push_back(lb_cert_path(host.paths.cert_base, cert.id));
    for (const auto& vs : data.virtual_servers) {
        if (vs.enabled && vs.ssl && !vs.ssl->sni_certificates.empty()) {
            paths.push_back(crt_list_path(host.paths.cert_base, vs.id));
        }
    }
    return paths;
}

Result<LiveFiles> save_live_files(const LbHost& host, const LbData& data) {
    LiveFiles live;
    for (const auto& path : live_file_paths(host, data)) {
        if (auto st = live.save(path); !st) return tl::unexpected(std::move(st.error()));
    }
    return live;
}

// Writes the candidate configuration with its certificates staged apart and has haproxy check
// it. The live files are not touched; the staged ones are gone afterwards, passed or not.
tl::expected<void, LbError> stage_and_check(const LbHost& host, const LbData& data) {
    const std::string staging = host.paths.staging_cert_base();
    const std::string candidate = host.paths.candidate();
    auto discard = [&] {
        ::unlink(candidate.c_str());
        remove_quietly(staging);
    };
    // The staging directory lies in the base directory: a link there would take the clean-up elsewhere.
    if (auto st = prepare_lb_base_dir(host.paths.cert_base); !st) return other(st.error());
    remove_quietly(staging);
    if (auto st = write_lb_cert_files(data, staging); !st) {
        discard();
        return other(st.error());
    }
    if (auto st = write_candidate(candidate, render_haproxy_config(data, staging)); !st) {
        discard();
        return other(st.error());
    }
    auto checked = check_haproxy_config(host, candidate);
    discard();
    return checked;
}

// Replaces the live certificates and configuration with those of `data`; gives the files wanted.
Result<WantedCertFiles> swap_in(const LbHost& host, const LbData& data) {
    auto wanted = write_lb_cert_files(data, host.paths.cert_base);
    if (!wanted) return wanted;
    const std::string candidate = host.paths.candidate();
    if (auto st = write_candidate(candidate, render_haproxy_config(data, host.paths.cert_base)); !st) {
        return tl::unexpected(st.error());
    }
    if (auto st = utils::replace_own_file(candidate, host.paths.config); !st) {
        ::unlink(candidate.c_str());
        return fail(fmt::format("Failed to rename {} -> {}: {}", candidate, host.paths.config, st.error().message));
    }
    log::info(kTarget, "LB config written to {}", host.paths.config);
    return wanted;
}

// The record of what the running haproxy serves: its files (live_file_paths), recorded once
// haproxy confirmed them and dropped before anything that may change what haproxy runs. The files
// themselves, not the request they came from: the same request rendered by another version of the
// daemon is another configuration.
service::ServedRecord served_record(const LbHost& host) { return service::ServedRecord(host.paths.loaded(), kTarget); }

Status record_served(const LbHost& host, const LbData& data) {
    return served_record(host).record(live_file_paths(host, data));
}

// Stops the daemon's haproxy a look finds when `started` created it; one that served before the
// start is left running. Logged, for a put-back.
void stop_if_started(const LbHost& host, const service::StartedMaster& started) {
    const auto found = running_haproxy_pid(host);
    if (!found) {
        log::warn(kTarget, "{}", found.error());
        return;
    }
    if (!*found) return;
    if (!started.created(**found)) {
        log::warn(kTarget, "haproxy (pid {}) was not started by this start: left running", **found);
        return;
    }
    if (auto stopped = stop_haproxy_master(host, **found); !stopped) log::warn(kTarget, "{}", stopped.error().message);
}

// Starts haproxy when none runs, and waits until it serves. A worker that answered before the
// start (one left by a master that ended) confirms nothing. A haproxy this start created that does
// not answer is stopped again: nothing may run a configuration reported as failed. What the start
// created goes to `started`.
Status start_confirmed(const LbHost& host, service::StartedMaster& started) {
    std::set<std::int32_t> before;
    if (const auto worker = serving_worker(host)) before.insert(*worker);
    if (auto st = start_haproxy(host, &started); !st) return st;
    if (auto st = confirm_haproxy_serving(host, before, host.confirm_wait); !st) {
        stop_if_started(host, started);
        return st;
    }
    log::info(kTarget, "haproxy started");
    return {};
}

Status start_confirmed(const LbHost& host) {
    service::StartedMaster started;
    return start_confirmed(host, started);
}

// haproxy on the files on disk, confirmed: reloaded while its master runs, and started again when
// a reload ended the master, which leaves nothing serving. Tells which of the two it did.
Result<bool> reload_or_start_confirmed(const LbHost& host) {
    const auto found = running_haproxy_pid(host);
    if (!found) return fail(found.error());
    if (*found) {
        auto st = reload_haproxy_confirmed(host);
        if (st) return true;
        // Started again only once no haproxy of the daemon's is known to run.
        if (const auto again = running_haproxy_pid(host); !again || *again) return tl::unexpected(std::move(st.error()));
        log::warn(kTarget, "{}; starting haproxy again", st.error().message);
    }
    if (auto st = start_confirmed(host); !st) return tl::unexpected(std::move(st.error()));
    return false;
}

// Reloads the running haproxy, or starts one, and waits until the new configuration serves.
// Whether a haproxy ran before tells how to take an unconfirmed configuration back; the workers
// before the signal tell the reload's own worker, should it land late; what a start created goes
// to `started`.
Status run_new_config(const LbHost& host, service::RanBefore& ran,
                      std::optional<std::set<std::int32_t>>& signalled_before, service::StartedMaster& started) {
    ran = service::RanBefore(running_haproxy_pid(host));
    if (!ran.known()) return fail(ran.why_unknown());
    if (ran.no()) return start_confirmed(host, started);
    if (auto st = reload_haproxy_confirmed(host, &signalled_before); !st) return st;
    log::info(kTarget, "haproxy reconfigured via SIGUSR2");
    return {};
}

// A reload may still land, having read files that are no longer there: one this deploy signalled
// without a confirmation (its workers before the signal in `earlier`), or one a daemon cut short
// left behind. Its worker must not pass for the one a new reload asks for, so it is waited for,
// at most one confirmation wait, until a worker outside `earlier` answers or the master shows that
// no reload runs any more. That reading of the master's command line can only shorten the wait:
// some haproxy versions show a reload at all times.
void await_earlier_reload(const LbHost& host, const std::optional<std::set<std::int32_t>>& earlier) {
    const utils::Deadline deadline(host.confirm_wait);
    for (;;) {
        const auto found = running_haproxy_pid(host);
        if (!found || !*found) return;
        const auto& master = *found;
        if (earlier) {
            const auto worker = serving_worker(host);
            if (worker && !earlier->contains(*worker)) return;
        }
        const auto procs = read_haproxy_processes(host, *master);
        if (procs && !procs->reloading) return;
        if (deadline.over()) return;
        deadline.pause(host.confirm_poll);
    }
}

// The new configuration was not confirmed and its files are back as they were. Once its own
// reload can no longer land, haproxy is reloaded once more from the files on disk until a worker
// younger than that confirms them, or started again on them when the master has ended: what runs
// and what is on disk agree again.
bool run_previous_config(const LbHost& host, const std::optional<std::set<std::int32_t>>& earlier) {
    if (earlier) await_earlier_reload(host, earlier);
    auto reloaded = reload_or_start_confirmed(host);
    if (!reloaded) {
        log::error(kTarget, "Failed to reload haproxy with the previous configuration: {}", reloaded.error().message);
        return false;
    }
    if (*reloaded) {
        log::warn(kTarget, "haproxy reloaded with the previous configuration");
    } else {
        log::warn(kTarget, "haproxy started again with the previous configuration");
    }
    return true;
}

// The new configuration cannot stay (haproxy did not confirm it, or pf refused its anchor): its
// files go back as they were and haproxy runs what it ran before: the previous files, confirmed,
// when it ran; nothing when this deploy started it. Only what this deploy's start created
// (`started`) is stopped: a master found that it did not create (one beside it, one after a start
// whose launcher failed, one that ran before its launcher) served before the deploy, missed by
// the look, and goes back to the previous files, never stopped. The record of the previous
// configuration comes back only once haproxy serves it again. When the previous files cannot all
// be put back, a haproxy that ran is left on the files of this deploy, and the text that says so
// is given. When a haproxy served files of which no haproxy.cfg was there to keep (one moved
// aside as damaged), nothing can take it back to them: it is left as it runs, neither reloaded nor
// stopped, this deploy's haproxy.cfg goes aside too (no start takes it for what haproxy runs), and
// the text says the previous files were lost.
std::optional<std::string> take_back(const LbHost& host, const LiveFiles& live, std::optional<std::int32_t> master,
                                     const service::StartedMaster& started,
                                     const std::optional<std::set<std::int32_t>>& earlier,
                                     const std::optional<std::string>& record) {
    const utils::PuttingBack putting_back;
    served_record(host).drop();
    const auto lost = [&](std::int32_t served) {
        (void)utils::move_aside(host.paths.config, "the previous LB files were lost");
        (void)live.restore();  // logged; the certificates this deploy replaced come back
        return service::previous_files_lost(kTarget, "LB", "haproxy", served);
    };
    const bool config_kept = live.kept(host.paths.config);
    if (master && !config_kept) return lost(*master);
    bool back = true;
    if (master) {
        back = live.restore();
    } else {
        const auto found = running_haproxy_pid(host);
        if (!found) {
            (void)live.restore();
            log::error(kTarget, "{}", found.error());
            return std::nullopt;
        }
        if (*found && !started.created(**found) && !config_kept) return lost(**found);
        back = live.restore();
        if (!*found) return std::nullopt;
        if (started.created(**found)) {
            if (auto st = stop_haproxy_master(host, **found); !st) log::warn(kTarget, "{}", st.error().message);
            return std::nullopt;
        }
        log::warn(kTarget, "haproxy (pid {}) was not started by this deploy: it goes back to the previous files", **found);
    }
    if (!back) {
        log::error(kTarget, "{}", kNotPutBack);
        return std::string(kNotPutBack);
    }
    if (run_previous_config(host, earlier) && record) served_record(host).restore(*record);
    return std::nullopt;
}

// The new configuration cannot stay, and nothing tells whether a haproxy of the daemon's runs: its
// files go back as they were, and no haproxy is touched. One that ran was neither signalled nor
// stopped by this deploy: it still runs the previous files, which are back under it, and so is
// its record. Gives the text that says so.
std::string put_back_files_alone(const LbHost& host, const LiveFiles& live, const std::optional<std::string>& record) {
    const bool back = live.restore();
    if (back && record) served_record(host).restore(*record);
    return service::files_back_alone(kTarget, back, "LB", "haproxy");
}

// The deploy's failure, followed by what runs when the previous configuration did not come back:
// then the error says that this deploy's configuration is the one that runs.
DeployResult failed_with(DeployResult failed, const std::optional<std::string>& runs) {
    if (!runs) return failed;
    auto left = other(fmt::format("{}; {}", display_lb_error(failed.error()), *runs));
    left.value().left_running = true;
    return left;
}

// After a take-back past the anchor's load: pf routes to what ran before again. With no
// readable LKG the previous rules are unknown; they are cleared only when nothing ran before.
void put_back_lb_anchor(pf::PfctlOps& ops, const std::optional<LbData>& previous, bool was_running,
                        const LbHost& host) {
    const utils::PuttingBack putting_back;
    if (!previous && was_running) {
        log::warn(kTarget, "LB anchor 'lb' keeps the rules of the failed deploy: no LKG tells what it held before");
        return;
    }
    const std::string rules = previous && previous->enabled ? render_lb_anchor_rules(*previous) : std::string();
    if (auto st = pf::apply_anchor(ops, std::string(kLbAnchor), rules, host.paths.anchor_temp); !st) {
        log::error(kTarget, "Failed to load the previous LB anchor 'lb': {}", st.error().message);
        return;
    }
    log::warn(kTarget, "LB anchor 'lb' holds the previous configuration again");
}

DeployResult evict(pf::PfctlOps& ops, const std::optional<LbData>& previous, const LbData& data) {
    if (!previous) return std::string(kDone);
    if (auto st = evict_removed_udp_members(ops, *previous, data); !st) {
        return tl::unexpected(LbError::from_pf_error(std::move(st.error())));
    }
    return std::string(kDone);
}

DeployResult deploy_enabled(pf::PfctlOps& ops, const LbData& data, const std::optional<LbData>& previous,
                            const LbHost& host) {
    warn_min_active_members(data.pools);
    const auto live = save_live_files(host, data);
    if (!live) return other(live.error());
    if (auto checked = stage_and_check(host, data); !checked) return tl::unexpected(std::move(checked.error()));

    auto wanted = swap_in(host, data);
    if (!wanted) {
        (void)live->restore();  // logged; haproxy was not signalled
        return other(wanted.error());
    }
    service::RanBefore ran;
    std::optional<std::set<std::int32_t>> signalled_before;
    service::StartedMaster started;
    const auto record = served_record(host).saved();
    served_record(host).drop();
    if (auto st = run_new_config(host, ran, signalled_before, started); !st) {
        if (!ran.known()) {
            return other(fmt::format("{}; {}", st.error().message, put_back_files_alone(host, *live, record)));
        }
        return failed_with(other(st.error()), take_back(host, *live, ran.master(), started, signalled_before, record));
    }
    const bool was_running = ran.yes();
    const auto master = ran.master();
    // Without the record the next start would not trust this haproxy: the configuration goes back
    // like one haproxy did not confirm.
    if (auto st = record_served(host, data); !st) {
        return failed_with(other(fmt::format("{}: {}", kRecordFailed, st.error().message)),
                           take_back(host, *live, master, started, std::nullopt, record));
    }
    // A configuration pf refuses to route to does not stay either: the LKG, and what a start
    // restores, remain the previous one.
    if (auto st = reload_lb_anchor(ops, data, host.paths.anchor_temp); !st) {
        return failed_with(other(st.error()), take_back(host, *live, master, started, std::nullopt, record));
    }
    // What cannot be kept past the anchor (the removed members' states not evicted, the LKG not
    // saved) takes haproxy and the anchor back too: a restart would go back to the LKG anyway.
    // While haproxy keeps this deploy's files, pf keeps routing to them.
    const auto put_back = [&](DeployResult failed) {
        const auto runs = take_back(host, *live, master, started, std::nullopt, record);
        if (!runs) put_back_lb_anchor(ops, previous, was_running, host);
        return failed_with(std::move(failed), runs);
    };
    if (auto evicted = evict(ops, previous, data); !evicted) return put_back(std::move(evicted));
    if (auto st = save_lb_lkg(data, host.paths.lkg); !st) return put_back(other(st.error()));
    // Only now does nothing running need the files of the old configuration.
    remove_stale_lb_certs(host.paths.cert_base, *wanted);
    return std::string(kDone);
}

DeployResult deploy_disabled(pf::PfctlOps& ops, const LbData& data, const std::optional<LbData>& previous,
                             const LbHost& host) {
    if (auto st = pf::apply_anchor(ops, std::string(kLbAnchor), "", host.paths.anchor_temp); !st) return other(st.error());
    served_record(host).drop();
    if (auto st = stop_haproxy(host); !st) return other(st.error());
    if (auto evicted = evict(ops, previous, data); !evicted) return evicted;
    if (auto st = write_lb_certificates(data, host.paths.cert_base); !st) return other(st.error());
    if (auto st = save_lb_lkg(data, host.paths.lkg); !st) return other(st.error());
    log::info(kTarget, "LB disabled: haproxy stopped, anchor 'lb' cleared");
    return std::string(kDone);
}

// Writes the files of the LKG and brings haproxy onto them. Gives what the process table could
// not tell, when it could not: then no haproxy is signalled, nor started beside one that may be
// the daemon's.
// What haproxy itself refuses of the files written is damage: the LKG at `lkg_path` goes aside
// and `refused` gets the restore's failure (service::lkg_refused); haproxy is left as it runs.
Result<std::optional<std::string>> restore_haproxy(const LbData& data, const LbHost& host, const std::string& lkg_path,
                                                   std::optional<std::string>& refused) {
    if (auto st = write_lb_certificates(data, host.paths.cert_base); !st) return tl::unexpected(std::move(st.error()));
    if (auto st = utils::write_atomic_with_mode(host.paths.config, render_haproxy_config(data, host.paths.cert_base),
                                                kHaproxyConfigMode);
        !st) {
        return tl::unexpected(std::move(st.error()));
    }
    warn_min_active_members(data.pools);
    // A haproxy that outlived the daemon runs the files just written only when its record names
    // them: a deploy cut short may have reloaded it with a configuration that was never saved as
    // LKG, and another version of the daemon may have rendered the LKG otherwise. A reload keeps
    // the connections it serves.
    const auto found = running_haproxy_pid(host);
    if (!found) return std::optional<std::string>(found.error());
    const bool runs_lkg = *found && served_record(host).matches(live_file_paths(host, data));
    if (!runs_lkg) {
        refused = service::lkg_refused(kTarget, lkg_path, haproxy_check_spec(host, host.paths.config), host.runner);
        if (refused) return std::optional<std::string>();
    }
    if (!*found) {
        served_record(host).drop();
        if (auto st = start_confirmed(host); !st) return tl::unexpected(std::move(st.error()));
        (void)record_served(host, data);  // logged; without it the next start reloads the same files
    } else if (runs_lkg) {
        log::info(kTarget, "haproxy already runs the LKG configuration");
    } else {
        served_record(host).drop();
        await_earlier_reload(host, std::nullopt);
        auto reloaded = reload_or_start_confirmed(host);
        if (!reloaded) return tl::unexpected(std::move(reloaded.error()));
        (void)record_served(host, data);  // logged; without it the next start reloads the same files
        if (*reloaded) log::warn(kTarget, "haproxy reloaded with the LKG configuration");
    }
    return std::nullopt;
}

}  // namespace

void warn_min_active_members(const std::vector<Pool>& pools) {
    for (const auto& pool : pools) {
        if (pool.members.empty()) continue;
        std::size_t enabled = 0;
        for (const auto& m : pool.members) enabled += m.admin_state == AdminState::Enabled ? 1 : 0;
        if (enabled < pool.min_active_members) {
            log::warn(kTarget,
                      "LB pool '{}': min_active_members {} exceeds the enabled member count, pool will be reported "
                      "DOWN",
                      pool.id, pool.min_active_members);
        }
    }
}

Status reload_lb_anchor(pf::PfctlOps& ops, const LbData& data, const std::string& temp_path) {
    if (auto st = pf::apply_anchor(ops, std::string(kLbAnchor), render_lb_anchor_rules(data), temp_path); !st) return st;
    log::info(kTarget, "LB anchor 'lb' reloaded");
    return {};
}

tl::expected<std::string, LbError> deploy_lb(pf::PfctlOps& ops, const LbData& data, const LbHost& host,
                                             const LbData* running) {
    if (!utils::is_executable(host.paths.haproxy)) return tl::unexpected(LbError::haproxy_not_available());
    if (auto problems = validate_lb_data(data)) return tl::unexpected(LbError::invalid_input(*problems));

    std::optional<LbData> previous;
    if (running) {
        previous = *running;
    } else if (auto read = read_lb_lkg(host.paths.lkg)) {
        previous = std::move(*read);
    } else {
        log::warn(kTarget, "LB LKG is unusable, skipping UDP teardown: {}", read.error());
    }
    return data.enabled ? deploy_enabled(ops, data, previous, host) : deploy_disabled(ops, data, previous, host);
}

LbInitOutcome init_lb(pf::PfctlOps& ops, const std::string& lkg_path, const LbHost& host) {
    auto failed = [](std::string text) -> LbInitOutcome {
        return {service::restore_failed(kTarget, std::move(text)), std::nullopt};
    };
    remove_kept_copies(host.paths);
    if (!utils::is_executable(host.paths.haproxy)) {
        struct stat st {};
        if (::stat(lkg_path.c_str(), &st) == 0) {
            log::warn(kTarget, "haproxy not available at {}", host.paths.haproxy);
            return {"haproxy not available", std::nullopt};
        }
        log::info(kTarget, "haproxy not available, LB is not configured");
        return {};
    }
    const utils::AsideWatch watch;
    auto read = read_lb_lkg(lkg_path);
    if (!read) {
        return failed(fmt::format("LB LKG is present but unusable: {}", read.error()));
    }
    // No LKG, but not one never saved: a haproxy that runs serves what nothing tells now, and is
    // left as it runs.
    if (const auto moved = watch.at(lkg_path)) return failed(service::lkg_moved_aside(*moved));
    if (!*read) {
        // A haproxy without an LKG was started by a first deploy that was cut short: nothing
        // describes what it serves, so it goes, and so do the anchor rules that deploy may have
        // loaded.
        const auto found = running_haproxy_pid(host);
        if (!found) return failed(fmt::format("Failed to stop haproxy at init: {}", found.error()));
        if (*found) {
            served_record(host).drop();
            if (auto st = stop_haproxy(host); !st) {
                return failed(fmt::format("Failed to stop haproxy at init: {}", st.error().message));
            }
            if (auto st = pf::apply_anchor(ops, std::string(kLbAnchor), "", host.paths.anchor_temp); !st) {
                return failed(fmt::format("Failed to restore LB configuration: {}", st.error().message));
            }
            log::warn(kTarget, "Stopped haproxy of an interrupted first deploy, anchor 'lb' cleared");
        }
        log::info(kTarget, "No LB configuration to restore");
        return {};
    }
    LbData& data = **read;
    if (!data.enabled) {
        served_record(host).drop();
        if (auto st = stop_haproxy(host); !st) {
            return failed(fmt::format("Failed to stop haproxy at init: {}", st.error().message));
        }
        return {};
    }
    std::optional<std::string> refused;
    auto ran = restore_haproxy(data, host, lkg_path, refused);
    if (refused) return {std::move(refused), std::nullopt};
    if (!ran) return failed(fmt::format("Failed to restore LB configuration: {}", ran.error().message));
    std::optional<std::string> failure;
    if (*ran) failure = failed(fmt::format("Failed to restore LB configuration: {}", **ran)).error;
    // pf holds nothing after a reboot: the anchor's rules come back even beside a haproxy in doubt,
    // as they need no process.
    if (auto st = reload_lb_anchor(ops, data, host.paths.anchor_temp); !st) {
        auto text = failed(fmt::format("Failed to restore LB configuration: {}", st.error().message)).error;
        if (!failure) failure = std::move(text);
    }
    if (failure) return {std::move(failure), std::nullopt};
    log::info(kTarget, "Restored LB configuration from LKG: {} virtual server(s), {} pool(s)",
              data.virtual_servers.size(), data.pools.size());
    return {std::nullopt, std::move(data)};
}

}  // namespace zelkor::lb
