// handle_delivery on a recording channel, without a broker: what it publishes, where, and with
// which properties, for the deliveries that never reach a handler and for the reply limit.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <future>
#include <thread>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../pf/fakes.hpp"
#include "pf_methods_fixture.hpp"
#include "amqp/dispatch.hpp"
#include "amqp/methods/streamed_reply.hpp"
#include "amqp/rabbitmq.hpp"
#include "amqp/schedule.hpp"
#include "amqp/stream.hpp"
#include "amqp/reply_budget.hpp"
#include "dhcp/leases.hpp"
#include "json/write.hpp"
#include "lb/status.hpp"
#include "netstat/interfaces.hpp"
#include "pf/counters.hpp"
#include "pflogger/db.hpp"
#include "pflogger/export.hpp"
#include "pflogger/record.hpp"
#include "../support/temp_dir.hpp"
#include "utils/log_text.hpp"
#include "utils/utf8.hpp"
#include "../support/fake_channel.hpp"
#include "../support/fake_packet_logger.hpp"
#include "../support/log_capture.hpp"
#include "../support/runtime_turn.hpp"
#include "../support/secret_forms.hpp"
#include "utils/async/runtime.hpp"

namespace zelkor::amqp {
namespace {

using zelkor::testing::FakePacketLogger;
using zelkor::testing::LogCapture;
using zelkor::testing::LogEvent;
using zelkor::testing::Publication;
using zelkor::testing::RecordingChannel;

constexpr const char* kId = "6f0c1f7e-2b8a-4c1d-9e3f-5a6b7c8d9e0f";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A reply body as the daemon writes it; "HOST" stands for this machine's host name.
std::string reply(const std::string& text) { return replace_all(text, "HOST", host_name()); }

std::string status_request(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"edge-get-status"})";
}

class Delivery_ : public ::testing::Test {
protected:
    // The one publication of one delivery; every reply goes to the default exchange, not
    // mandatory, not immediate, with only the correlation id set.
    Publication deliver(std::optional<std::string> correlation_id, std::optional<std::string> reply_to,
                        std::string body) {
        Delivery delivery;
        delivery.consumer_tag = "ctrl-consumer";
        delivery.body = std::move(body);
        delivery.properties = Properties(std::move(correlation_id), std::move(reply_to));
        const auto before = channel->published().size();
        rt.block_on(handle_delivery(std::move(delivery), session(), state));
        const auto published = channel->published();
        EXPECT_EQ(published.size(), before + 1);
        if (published.size() != before + 1) return {};
        const Publication& p = published.back();
        EXPECT_EQ(p.exchange, "");
        EXPECT_FALSE(p.options.mandatory);
        EXPECT_FALSE(p.options.immediate);
        EXPECT_EQ(p.properties.reply_to, std::nullopt);
        EXPECT_TRUE(p.properties.correlation_id.has_value());
        return p;
    }

    AmqpSession session() {
        AmqpSession s;
        s.edge_id = "edge-1";
        s.ctrl_queue = "edge-1";
        s.bootstrap_queue = "edge-bootstrap-edge-1";
        s.channel = channel;
        return s;
    }

    std::vector<LogEvent> errors() {
        std::vector<LogEvent> out;
        for (const auto& e : logs.events()) {
            if (e.level == spdlog::level::err) out.push_back(e);
        }
        return out;
    }

    LogCapture logs;
    utils::Runtime rt{2, 2};
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    std::shared_ptr<::testing::NiceMock<zelkor::testing::MockStatsSource>> stats =
        std::make_shared<::testing::NiceMock<zelkor::testing::MockStatsSource>>();
    std::shared_ptr<DaemonState> state = [this] {
        DaemonServices services;
        services.stats_source = stats;
        return new_daemon_state(std::make_shared<FakePacketLogger>(), std::move(services), true);
    }();
};

struct Case {
    const char* name;
    std::optional<std::string> correlation_id;
    std::optional<std::string> reply_to;
    std::string body;
    std::string queue;           // routing key of the reply
    std::string reply_property;  // its correlation-id property
    std::string reply;           // its body
};

TEST_F(Delivery_, OneReplyForEveryDeliveryThatReachesNoHandler) {
    const std::string id = kId;
    const std::string upper = "6F0C1F7E-2B8A-4C1D-9E3F-5A6B7C8D9E0F";
    const Case cases[] = {
        {"no correlation id", std::nullopt, "ctl-replies", status_request(id), "ctl-replies", "",
         reply(R"({"jsonrpc":"2.0","error":{"code":-1,"data":{"hostname":"HOST"},"message":"CorrelationID is not set"}})")},
        {"empty correlation id", "", std::nullopt, status_request(id), "reply_queue", "",
         reply(R"({"jsonrpc":"2.0","error":{"code":-1,"data":{"hostname":"HOST"},"message":"CorrelationID is not set"}})")},
        {"invalid byte", id, "ctl-replies", "ab\xff", "ctl-replies", id,
         reply(R"({"jsonrpc":"2.0","id":")" + id +
               R"(","error":{"code":-1,"data":{"hostname":"HOST"},"message":"Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"}})")},
        {"truncated sequence", id, "ctl-replies", "a\xe2\x82", "ctl-replies", id,
         reply(R"({"jsonrpc":"2.0","id":")" + id +
               R"(","error":{"code":-1,"data":{"hostname":"HOST"},"message":"Invalid UTF-8: incomplete utf-8 byte sequence from index 1"}})")},
        {"no reply-to", id, std::nullopt, status_request(id), "reply_queue", id,
         reply(R"({"jsonrpc":"2.0","id":")" + id +
               R"(","error":{"code":-22,"data":{"hostname":"HOST"},"message":"Bootstrap is not done yet"}})")},
        {"id is not the correlation id", id, "ctl-replies", status_request("7f0c1f7e-2b8a-4c1d-9e3f-5a6b7c8d9e0f"),
         "ctl-replies", id,
         reply(R"({"jsonrpc":"2.0","id":")" + id +
               R"(","error":{"code":-3,"data":{"hostname":"HOST"},"message":"JSON-RPC ID and correlation_id do not match"}})")},
        {"correlation id not a UUID", "abc", "ctl-replies", status_request("abc"), "ctl-replies", "abc",
         reply(R"({"jsonrpc":"2.0","error":{"code":-2,"data":{"hostname":"HOST"},"message":"Not a JSON-RPC"}})")},
        {"upper-case correlation id", upper, "ctl-replies", status_request(upper), "ctl-replies", upper,
         reply(R"({"jsonrpc":"2.0","id":")" + id +
               R"(","error":{"code":-22,"data":{"hostname":"HOST"},"message":"Bootstrap is not done yet"}})")},
        {"not JSON", id, "ctl-replies", "{", "ctl-replies", id,
         reply(R"({"jsonrpc":"2.0","id":")" + id +
               R"(","error":{"code":-1,"data":{"hostname":"HOST"},"message":"Invalid JSON: syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 2"}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Publication p = deliver(c.correlation_id, c.reply_to, c.body);
        EXPECT_EQ(p.routing_key, c.queue);
        EXPECT_EQ(p.properties.correlation_id, c.reply_property);
        EXPECT_EQ(p.body, c.reply);
    }
    EXPECT_THAT(errors(), ::testing::IsEmpty());
}

TEST_F(Delivery_, ReplyLimitRefusesOneByteOver) {
    state->mark_bootstrapped();
    const std::string served = deliver(kId, std::nullopt, status_request(kId)).body;
    ASSERT_THAT(served, ::testing::HasSubstr(R"("result":{"code":1)"));
    const std::uint64_t size = served.size();

    struct Restore {
        ~Restore() { set_max_reply_bytes(33554432); }
    } restore;
    // A reply of exactly the limit goes out as it is.
    set_max_reply_bytes(size);
    EXPECT_EQ(deliver(kId, std::nullopt, status_request(kId)).body, served);
    EXPECT_THAT(errors(), ::testing::IsEmpty());

    set_max_reply_bytes(size - 1);
    const Publication refused = deliver(kId, "ctl-replies", status_request(kId));
    const std::string refusal = "Reply for edge-get-status (corr-ID " + std::string(kId) + ") is " +
                                std::to_string(size) + " bytes, over the " + std::to_string(size - 1) +
                                "-byte reply limit ( [AMQP] max_reply_bytes ): refusing to publish, the broker drops "
                                "the channel on oversized messages. Fix: shrink the request ( narrower scope, "
                                "shorter lease_time, smaller pflog window ) or raise max_reply_bytes if the broker "
                                "allows more.";
    EXPECT_EQ(refused.routing_key, "ctl-replies");
    EXPECT_EQ(refused.properties.correlation_id, kId);
    EXPECT_EQ(refused.body, reply(R"({"jsonrpc":"2.0","id":")" + std::string(kId) +
                                  R"(","error":{"code":-1,"data":{"hostname":"HOST"},"message":")" + refusal + R"("}})"));
    EXPECT_THAT(errors(), ::testing::ElementsAre(
                              LogEvent{"zelkor_edge_daemon::amqp::dispatch", spdlog::level::err, refusal}));
}

// A request over the bound is refused on its length alone, before anything reads it: the body of
// one byte more is not even JSON. The client gives such a delivery without its body.
TEST_F(Delivery_, RequestLimitRefusesOneByteOverUnread) {
    state->mark_bootstrapped();
    struct Restore {
        ~Restore() { set_max_reply_bytes(33554432); }
    } restore;
    std::string request = status_request(kId);
    request.insert(request.size() - 1, R"(,"pad":")" + std::string(1000 - request.size() - 9, 'x') + "\"");
    ASSERT_EQ(request.size(), 1000u);
    set_max_reply_bytes(1000);
    EXPECT_THAT(deliver(kId, std::nullopt, request).body, ::testing::HasSubstr(R"("result":{"code":1)"));

    const std::string refusal = "Request (corr-ID " + std::string(kId) +
                                ") is 1001 bytes, over the 1000-byte request limit ( [AMQP] max_reply_bytes ): "
                                "refused unread. Fix: split the request or raise max_reply_bytes if the broker allows "
                                "more.";
    const std::string refused = reply(R"({"jsonrpc":"2.0","id":")" + std::string(kId) +
                                      R"(","error":{"code":-1,"data":{"hostname":"HOST"},"message":")" + refusal + R"("}})");
    EXPECT_EQ(deliver(kId, "ctl-replies", request + "{").body, refused);

    Delivery dropped;
    dropped.body_size = 1001;
    dropped.properties = Properties::with_correlation_id(kId);
    rt.block_on(handle_delivery(std::move(dropped), session(), state));
    ASSERT_FALSE(channel->published().empty());
    EXPECT_EQ(channel->published().back().body, refused);
    EXPECT_THAT(errors(), ::testing::Each(LogEvent{"zelkor_edge_daemon::amqp::dispatch", spdlog::level::err, refusal}));
    EXPECT_EQ(errors().size(), 2u);
}

// The texts of the message's properties reach the debug lines written visibly, byte by byte where
// they are no UTF-8: an invalid correlation id is still answered, and its reply-to still used.
TEST_F(Delivery_, InvalidUtf8PropertiesAreLoggedAsCodes) {
    struct Restore {
        log::Level level = log::threshold();
        ~Restore() { log::set_threshold(level); }
    } restore;
    log::set_threshold(log::Level::Debug);
    const std::string corr = "c\xff\xc0\xaf\xed\xa0\x80\x9b[2J";
    const std::string queue = "q\x9b" "31m\xfe";
    const Publication p = deliver(corr, queue, "{}");
    EXPECT_EQ(p.routing_key, queue);
    EXPECT_EQ(p.properties.correlation_id, corr);
    bool in = false;
    bool out = false;
    for (const auto& e : logs.events()) {
        EXPECT_TRUE(utils::is_valid_utf8(e.text)) << e.text;
        in = in || e.text == R"([in] size: 2 corr-ID: c\xff\xc0\xaf\xed\xa0\x80\x9b[2J reply-to q\x9b31m\xfe)";
        out = out || e.text.starts_with(R"([out] queue: q\x9b31m\xfe size: )");
    }
    EXPECT_TRUE(in);
    EXPECT_TRUE(out);
}

// A packet logger whose database is a file of the test's.
struct PacketLoggerOnFile : FakePacketLogger {
    explicit PacketLoggerOnFile(std::string file) : file(std::move(file)) {}
    std::string db_file() const override { return file; }
    std::string file;
};

// A daemon with large inputs for every query whose reply is large: a load balancer of 3,000
// members, rule sets of 1,600 rules, 1,500 interfaces, 3,000 leases and 400 logged packets.
class LargeReplies : public Delivery_ {
protected:
    void SetUp() override {
        pflog_db = pflogger::pflog_db_file(dir.path());
        {
            auto db = pflogger::open_pflog_db(pflog_db);
            ASSERT_TRUE(db);
            std::vector<std::uint8_t> packet(300);
            for (int i = 0; i < 400; ++i) {
                for (std::size_t b = 0; b < packet.size(); ++b) packet[b] = static_cast<std::uint8_t>(i + b);
                ASSERT_TRUE(pflogger::insert_packet(*db, 1000 + i, pflogger::encode_packet_record(1000 + i, i, 300, 1500, packet),
                                                    1, "pass"));
            }
        }
        // 3,000 leases, each with an older block before it; some without a MAC or an end.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 3000; ++i) {
                lease_file += fmt::format("lease 10.{}.{}.{} {{\n  starts 4 2026/12/10 08:{:02}:02;\n", i / 60000, i / 250 % 240,
                                          i % 250 + 1, i % 60);
                if (i % 5) lease_file += fmt::format("  ends 4 2026/12/10 {:02}:15:02;\n", round + 10);
                lease_file += round ? "  binding state active;\n" : "  binding state free;\n";
                if (i % 3) lease_file += fmt::format("  hardware ethernet 02:00:00:00:{:02x}:{:02x};\n", i / 256, i % 256);
                lease_file += "}\n";
            }
        }
        std::ofstream(dir.file("dhcpd.leases")) << lease_file;
        DaemonServices services;
        services.stats_source = stats;
        services.dhcp_settings.lease_file = dir.file("dhcpd.leases");
        services.dhcp_paths.program = "/bin/sh";  // any executable stands for dhcpd here
        state = new_daemon_state(std::make_shared<PacketLoggerOnFile>(pflog_db), std::move(services), true);
        state->mark_bootstrapped();
        for (int p = 0; p < 2; ++p) {
            lb::Pool pool;
            pool.id = "udp-" + std::to_string(p);
            for (int m = 0; m < 1500; ++m) {
                pool.members.push_back(lb::Member{lb::IpAddress::v4_from({10, static_cast<std::uint8_t>(p),
                                                                          static_cast<std::uint8_t>(m / 250),
                                                                          static_cast<std::uint8_t>(m % 250 + 1)}),
                                                  53});
            }
            lb::VirtualServer vs;
            vs.id = "dns-" + std::to_string(p);
            vs.ip_address = lb::IpAddress::v4_from({192, 0, 2, static_cast<std::uint8_t>(p + 1)});
            vs.ports = {"53"};
            vs.profile.type = lb::ProfileType::FastUdp;
            vs.pool = pool.id;
            data.virtual_servers.push_back(vs);
            data.pools.push_back(pool);
        }
        ASSERT_GE(lb::reply_build_bytes(data), kLargeReplyMin) << "the replies must take the budget's road";
        ON_CALL(*stats, show_table("lb", ::testing::_)).WillByDefault([](auto&&, const std::string& table) {
            std::string listing;
            for (int m = 0; m < 1500; m += 2) {
                listing += "   10." + std::string(table == "lb_udp_udp-1" ? "1" : "0") + "." + std::to_string(m / 250) +
                           "." + std::to_string(m % 250 + 1) + "\n\tIn/Pass:     [ Packets: " + std::to_string(m) +
                           "  Bytes: " + std::to_string(m * 100) + " ]\n";
            }
            return pf::StatsText(listing);
        });
        // Rule texts with quotes and a byte that is not UTF-8, which the writers escape and replace.
        const auto rules = [](const std::string& what, int n, const char* counters) {
            std::string listing;
            for (int i = 0; i < n; ++i) {
                listing += what + " port " + std::to_string(i) + (i % 7 ? "" : " label \"r\\\"\xff\"") + "\n  [ " + counters +
                           std::to_string(i) + " Packets: " + std::to_string(i * 3) + " Bytes: " + std::to_string(i * 300) +
                           " States: " + std::to_string(i % 5) + " ]\n";
            }
            return pf::StatsText(listing);
        };
        ON_CALL(*stats, show_filter_rules()).WillByDefault([this, listing = rules("pass in proto tcp to any", 900, "Evaluations: ")] {
            ++listings;
            return listing;
        });
        ON_CALL(*stats, show_anchor_filter_rules(::testing::_)).WillByDefault([&](const std::string& anchor) {
            return rules("block in on " + anchor, 100, "Evaluations: ");
        });
        ON_CALL(*stats, show_nat_rules()).WillByDefault([this, listing = rules("nat on em0 from 10.0.0.0/8", 900, "Evaluations: ")] {
            ++listings;
            return listing;
        });
        ON_CALL(*stats, show_anchor_nat_rules(::testing::_)).WillByDefault([&](const std::string& anchor) {
            return rules("rdr on " + anchor, 100, "Evaluations: ");
        });
        interfaces = "Name    Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     Obytes  Coll\n";
        for (int i = 0; i < 1500; ++i) {
            interfaces += fmt::format("vlan{} 1500 <Link#{}> 02:00:00:00:{:02x}:{:02x} {} 0 {} {} {} 0 {} 0\n", i, i + 1,
                                      i / 256, i % 256, i * 11, i % 3, i * 1100, i * 7, i * 700);
        }
        ON_CALL(*stats, show_interfaces()).WillByDefault([this] {
            ++listings;
            return pf::StatsText(interfaces);
        });
        {
            auto held = state->deploy_lock.try_write();
            ASSERT_TRUE(held);
            (**held).desired_lb = data;
        }
    }

    zelkor::testing::TempDir dir;
    std::string pflog_db;
    std::string lease_file;
    std::string interfaces;
    lb::LbData data;
    // The listings of rules and interfaces asked for.
    std::atomic<int> listings{0};
};

// The large replies are written straight from their records: the published bytes, the debug line
// and the refusal of an oversized one are those of the reply built as a value. A reply past the
// limit is refused with the same counts, and its handler keeps no more of it than its beginning;
// but the leases of a file whose addresses alone take more than the limit are counted only as far
// as the limit: that refusal tells what the reply is at least.
TEST_F(LargeReplies, AreTheBytesOfTheValueRoad) {
    struct Restore {
        log::Level level = log::threshold();
        ~Restore() {
            log::set_threshold(level);
            set_max_reply_bytes(33554432);
        }
    } restore;
    // Each reply as the value road builds it, from the same inputs.
    const lb::LbRuntime runtime = lb::read_lb_runtime(*stats, data);
    const auto message = [](const char* key, nlohmann::json value) {
        nlohmann::json body = nlohmann::json::object();
        body[key] = std::move(value);
        return body;
    };
    const struct {
        const char* method;
        nlohmann::json params;
        nlohmann::json value;
    } cases[] = {
        {"edge-get-lb-status", nullptr,
         lb::lb_status_json(lb::build_lb_status(data, runtime.haproxy_stats, runtime.table_counters, {}))},
        {"edge-get-lb-stats", nullptr,
         lb::lb_stats_json(lb::build_lb_stats(data, runtime.haproxy_stats, runtime.table_counters))},
        {"edge-get-fw-stats", nullptr, message("rules", pf::to_json(*pf::collect_fw_stats(*stats)))},
        {"edge-get-nat-stats", nullptr, message("rules", pf::to_json(*pf::collect_nat_stats(*stats)))},
        {"edge-get-stats", nullptr, message("interfaces", netstat::to_json(netstat::parse_netstat_interfaces(interfaces)))},
        {"edge-get-dhcp-leases", nullptr, [&] {
             nlohmann::json list = nlohmann::json::array();
             for (const auto& lease : dhcp::parse_dhcp_leases(lease_file)) list.push_back(dhcp::dhcp_lease_json(lease));
             return message("leases", std::move(list));
         }()},
        {"edge-get-pfloggs", {{"limit", 3000}, {"ts_start", 0}, {"ts_finish", 0}},
         nlohmann::json(*pflogger::fetch_pflog_pcap(pflog_db, 3000, 0, 0))},
    };
    const auto id = parse_uuid(kId);
    constexpr std::uint64_t kSmallLimit = 16u << 10;
    log::set_threshold(log::Level::Debug);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        nlohmann::json request_value = {{"jsonrpc", "2.0"}, {"id", kId}, {"method", c.method}};
        if (!c.params.is_null()) request_value["params"] = c.params;
        const std::string request = request_value.dump();
        const JsonRpcResponse value = build_result_reply(id, c.value);
        const std::string expected = write_compact(value);
        ASSERT_GT(expected.size(), 40000u);
        EXPECT_EQ(deliver(kId, std::nullopt, request).body, expected);
        // The debug line shows the first 4 KiB of the pretty body and counts the rest.
        const std::string pretty = write_pretty(value);
        const std::string out_line =
            fmt::format("[out] queue: reply_queue size: {} corr-ID: {} body:\n{}...[{} more bytes]", expected.size(),
                        kId, pretty.substr(0, 4096), pretty.size() - 4096);
        bool logged = false;
        for (const auto& e : logs.events()) logged = logged || e.text == out_line;
        EXPECT_TRUE(logged);

        // One byte over: the body is written whole, the reply refused.
        // Far over: the body stops being kept past the limit; the refusal counts it all the same.
        const bool counted_to_the_limit = std::string_view(c.method) == "edge-get-dhcp-leases";
        for (const std::uint64_t limit : {expected.size() - 1, kSmallLimit}) {
            set_max_reply_bytes(limit);
            const std::string refused = deliver(kId, std::nullopt, request).body;
            if (counted_to_the_limit && limit == kSmallLimit) {
                const std::string message = nlohmann::json::parse(refused)["error"]["message"];
                const std::string head =
                    fmt::format("Reply for edge-get-dhcp-leases (corr-ID {}) is at least ", kId);
                ASSERT_EQ(message.rfind(head, 0), 0u) << message;
                const std::uint64_t at_least = std::stoull(message.substr(head.size()));
                EXPECT_GT(at_least, limit);
                EXPECT_LT(at_least, expected.size());
                const std::string entries = "Source: field `leases` holds at least ";
                const auto at = message.find(entries);
                ASSERT_NE(at, std::string::npos) << message;
                EXPECT_LT(std::stoull(message.substr(at + entries.size())), value.result->at("data").at("message").at("leases").size());
                continue;
            }
            EXPECT_EQ(refused, write_compact(build_error_reply(
                                   id, RpcError::internal(*reply_refusal(expected.size(), limit, kId, c.method,
                                                                         reply_size_hint(value))))));
        }
        auto parsed = JsonRpcRequest::from_json(request_value);
        ASSERT_TRUE(parsed);
        MethodResult body = rt.block_on(route_request(state, std::move(*parsed)));
        set_max_reply_bytes(33554432);
        ASSERT_TRUE(body);
        if (counted_to_the_limit) {
            EXPECT_TRUE(body->size_at_least());
            EXPECT_GT(body->size(), kSmallLimit);
            EXPECT_LT(body->size(), json::write_compact(c.value).size());
            EXPECT_EQ(body->text(), "");
            continue;
        }
        EXPECT_EQ(body->size(), json::write_compact(c.value).size());
        if (body->shared_text()->in_pieces()) {
            // The counter replies are the members kept of their listings, where they stand: nothing
            // is written for them to be cut.
            EXPECT_TRUE(std::string_view(c.method).ends_with("-stats")) << "only the counters are in pieces";
            continue;
        }
        EXPECT_LE(body->text().size(), json::StreamWriter::kCutHead) << "no more than the beginning is kept";
    }
    EXPECT_EQ(reply_budget().held(), 0u) << "every share is given back once its reply has left";
}

// A large reply's share stays with its text until it has been published: the connection writes
// replies one after the other, and a text waiting for its turn there is as large as it was built.
// A leases reply refused before it (which stopped at the limit) does not make it look small.
TEST_F(LargeReplies, TheShareStaysUntilThePublicationEnds) {
    struct Restore {
        ~Restore() { set_max_reply_bytes(33554432); }
    } restore;
    class BudgetAtPublish final : public RecordingChannel {
    public:
        asio::awaitable<Result<Confirmation>> basic_publish(std::string exchange, std::string routing_key,
                                                            PublishOptions options, std::string body,
                                                            Properties properties) override {
            held_at_publish = reply_budget().held();
            auto publishing = RecordingChannel::basic_publish(std::move(exchange), std::move(routing_key), options,
                                                              std::move(body), std::move(properties));
            co_return co_await std::move(publishing);
        }
        std::size_t held_at_publish = 0;
    };
    auto watching = std::make_shared<BudgetAtPublish>();
    channel = watching;
    for (const char* method : {"edge-get-fw-stats", "edge-get-stats", "edge-get-dhcp-leases"}) {
        SCOPED_TRACE(method);
        const std::string request =
            nlohmann::json({{"jsonrpc", "2.0"}, {"id", kId}, {"method", method}}).dump();
        set_max_reply_bytes(16u << 10);
        ASSERT_NE(deliver(kId, std::nullopt, request).body.find("reply limit"), std::string::npos);
        set_max_reply_bytes(33554432);
        const Publication p = deliver(kId, std::nullopt, request);
        ASSERT_GT(p.body.size(), kLargeReplyMin / 4);
        EXPECT_GT(watching->held_at_publish, p.body.size() / 2) << "its text, counted while it is published";
        EXPECT_EQ(reply_budget().held(), 0u) << "and given back once it has left";
    }
}

// Every large query takes its turn in the reply budget before it reads anything, and its share
// goes with its reply; none holds a lock while it waits for its turn (the counter queries, which
// read under deploy_lock, take it once their read has its share). The queries whose size only
// their input tells go by the last reply of their kind: one is made first.
TEST_F(LargeReplies, EveryQueryWaitsItsTurnBeforeReadingAnything) {
    const auto collected = [this] {
        int n = 0;
        for (const auto& e : logs.events()) n += e.text.starts_with("Collected ") ? 1 : 0;
        return n;
    };
    const auto listed = [this] { return listings.load(); };
    const struct {
        const char* method;
        nlohmann::json params;
        std::function<int()> reads;  // none where the read leaves no trace
    } cases[] = {
        {"edge-get-fw-stats", nullptr, listed},
        {"edge-get-nat-stats", nullptr, listed},
        {"edge-get-stats", nullptr, listed},
        {"edge-get-dhcp-leases", nullptr, collected},
        {"edge-get-pfloggs", {{"limit", 3000}, {"ts_start", 0}, {"ts_finish", 0}}, nullptr},
    };
    const auto call = [this](const char* method, const nlohmann::json& params) {
        nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", kId}, {"method", method}};
        if (!params.is_null()) request["params"] = params;
        auto parsed = JsonRpcRequest::from_json(request);
        return rt.block_on(route_request(state, std::move(*parsed)));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        ASSERT_TRUE(call(c.method, c.params));
        const int before = c.reads ? c.reads() : 0;
        auto everything = reply_budget().try_take(reply_budget().capacity());
        ASSERT_TRUE(everything);
        auto answered = std::async(std::launch::async, [&] { return call(c.method, c.params); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (reply_budget().waiting() == 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(reply_budget().waiting(), 1u);
        if (c.reads) {
            EXPECT_EQ(c.reads(), before) << "nothing is read before the query's turn";
        }
        EXPECT_TRUE(state->deploy_lock.try_write().has_value()) << "no lock is held while the turn is waited for";
        everything.reset();
        MethodResult r = answered.get();
        ASSERT_TRUE(r);
        if (c.reads) {
            EXPECT_EQ(c.reads(), before + 1);
        }
        EXPECT_GT(reply_budget().held(), 0u) << "the share goes with the reply";
        // A reply in pieces keeps what they stand in, the members kept of its listings (grown as
        // they were read), and their list.
        EXPECT_EQ(reply_budget().held(), r->held_bytes()) << "no more of it than what the reply keeps";
        EXPECT_LE(r->held_bytes(), 3 * r->size());
    }
    EXPECT_EQ(reply_budget().held(), 0u);
}

// The bytes this process has read so far (every thread's), from the kernel's own count.
std::uint64_t bytes_read_by_process() {
#if defined(__linux__)
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
#endif
    return 0;
}

// Lease queries that come while the lease file is read share that read and its reply: sixteen in
// flight at once read the file once, not sixteen times, and each is answered with the reply one
// query alone gets.
TEST_F(LargeReplies, LeaseQueriesInFlightShareOneRead) {
#if !defined(__linux__)
    GTEST_SKIP() << "reads the process's read bytes from /proc";
#endif
    const auto hang_limit = std::chrono::seconds(120);  // a safety net only
    const auto request = [] {
        return *JsonRpcRequest::from_json({{"jsonrpc", "2.0"}, {"id", kId}, {"method", "edge-get-dhcp-leases"}});
    };
    std::string alone_text;
    {
        const auto alone = rt.block_on(route_request(state, request()));  // its share given back after
        ASSERT_TRUE(alone);
        alone_text = alone->text();
    }

    // The queries all come before the read starts: it waits for its share behind the whole budget.
    auto whole = rt.block_on(reserve_reply_bytes(kReplyBuildBudget));
    utils::Runtime one{1, 8};
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> texts;
    constexpr int kQueries = 16;
    for (int i = 0; i < kQueries; ++i) {
        asio::co_spawn(one.executor(), route_request(state, request()), [&](std::exception_ptr e, MethodResult r) {
            std::lock_guard lk(mu);
            texts.push_back(e ? "exception" : r ? std::string(r->text()) : display_rpc_error(r.error()));
            changed.notify_all();
        });
    }
    zelkor::testing::wait_for_queued(one.executor());
    ASSERT_GE(reply_budget().waiting(), 1u) << "the read waits for its share";
    const std::uint64_t before = bytes_read_by_process();
    whole.reset();
    std::unique_lock lk(mu);
    ASSERT_TRUE(changed.wait_for(lk, hang_limit, [&] { return texts.size() == kQueries; }));
    const std::uint64_t read = bytes_read_by_process() - before;
    EXPECT_GE(read, lease_file.size());
    EXPECT_LT(read, 2 * lease_file.size()) << "one read of the file for the " << kQueries << " queries";
    for (const auto& t : texts) EXPECT_EQ(t, alone_text);
}

// A counter query, or an LB status query, that comes during a long deploy waits for the deploy
// holding no share of the reply budget, though the last listing of the counters' kind needed more
// than the whole budget: a lease query and a packet-log query sent behind it are answered while the
// deploy still runs, and the waiting query once it has ended.
TEST_F(LargeReplies, AQueryWaitingForALongDeployHoldsBackNoOtherLargeReply) {
    const auto hang_limit = std::chrono::seconds(120);  // a safety net only
    std::string rules;
    while (pf::counter_build_bytes(rules.size()) <= kReplyBuildBudget) {
        rules += fmt::format("pass in proto tcp to any port {}\n  [ Evaluations: 3 Packets: 9 Bytes: 90 ]\n",
                             rules.size());
    }
    ON_CALL(*stats, show_filter_rules()).WillByDefault([this, rules] {
        ++listings;
        return pf::StatsText(rules);
    });
    const nlohmann::json pflog_params = {{"limit", 3000}, {"ts_start", 0}, {"ts_finish", 0}};
    const auto request = [](const char* method, const nlohmann::json& params) {
        nlohmann::json value = {{"jsonrpc", "2.0"}, {"id", kId}, {"method", method}};
        if (!params.is_null()) value["params"] = params;
        return *JsonRpcRequest::from_json(value);
    };
    // Each kind answered once: the last build of each is known, the counters' over the budget.
    for (const char* method : {"edge-get-fw-stats", "edge-get-dhcp-leases"}) {
        ASSERT_TRUE(rt.block_on(route_request(state, request(method, nullptr)))) << method;
    }
    ASSERT_TRUE(rt.block_on(route_request(state, request("edge-get-pfloggs", pflog_params))));
    ASSERT_EQ(reply_budget().held(), 0u);

    for (const char* waiting : {"edge-get-fw-stats", "edge-get-lb-status"}) {
        SCOPED_TRACE(waiting);
        auto deploy = state->deploy_lock.try_write();  // a deploy that runs until the test ends it
        ASSERT_TRUE(deploy);
        // One runtime thread: a request starts up to its first wait before the next is sent.
        utils::Runtime one{1, 8};
        std::mutex mu;
        std::condition_variable changed;
        std::vector<std::string> answered;
        const auto send = [&](const char* method, const nlohmann::json& params) {
            asio::co_spawn(one.executor(), route_request(state, request(method, params)),
                           [&, method](std::exception_ptr e, MethodResult r) {
                               std::lock_guard lk(mu);
                               answered.push_back(std::string(method) + (e ? " exception" : r ? " ok" : " failed"));
                               changed.notify_all();
                           });
        };
        send(waiting, nullptr);
        zelkor::testing::wait_for_queued(one.executor());
        EXPECT_EQ(reply_budget().held(), 0u) << "the query holds no share while it waits for the lock";

        send("edge-get-dhcp-leases", nullptr);
        send("edge-get-pfloggs", pflog_params);
        {
            // Both answered, or what they wait for in the budget that only the deploy's end would free.
            std::unique_lock lk(mu);
            const auto deadline = std::chrono::steady_clock::now() + hang_limit;
            while (answered.size() + reply_budget().waiting() < 2 && std::chrono::steady_clock::now() < deadline) {
                changed.wait_for(lk, std::chrono::milliseconds(10));
            }
            auto first_two = answered;
            std::sort(first_two.begin(), first_two.end());
            EXPECT_EQ(first_two, (std::vector<std::string>{"edge-get-dhcp-leases ok", "edge-get-pfloggs ok"}))
                << reply_budget().waiting() << " waiting for the reply budget";
        }
        deploy.reset();
        std::unique_lock lk(mu);
        ASSERT_TRUE(changed.wait_for(lk, hang_limit, [&] { return answered.size() == 3; }));
        EXPECT_THAT(answered.back(), ::testing::StartsWith(waiting));
    }
}

// An LB status query that got its share while a deploy came in gives the share back while it
// waits for that deploy: the rest of the budget stays free for the other large replies.
TEST_F(LargeReplies, AnLbQueryGivesItsShareBackWhileADeployThatCameMeanwhileRuns) {
    const auto hang_limit = std::chrono::seconds(120);  // a safety net only
    auto whole = rt.block_on(reserve_reply_bytes(kReplyBuildBudget));
    ASSERT_EQ(reply_budget().held(), kReplyBuildBudget);
    utils::Runtime one{1, 8};
    std::promise<bool> answered;
    nlohmann::json value = {{"jsonrpc", "2.0"}, {"id", kId}, {"method", "edge-get-lb-status"}};
    asio::co_spawn(one.executor(), route_request(state, *JsonRpcRequest::from_json(value)),
                   [&](std::exception_ptr e, MethodResult) { answered.set_value(!e); });
    const auto settle = [&] { zelkor::testing::wait_for_queued(one.executor()); };
    const auto deadline = std::chrono::steady_clock::now() + hang_limit;
    while (reply_budget().waiting() == 0 && std::chrono::steady_clock::now() < deadline) settle();
    ASSERT_EQ(reply_budget().waiting(), 1u) << "the query waits for its share";

    auto deploy = state->deploy_lock.try_write();  // comes while the query waits for the budget
    ASSERT_TRUE(deploy);
    whole.reset();
    while (reply_budget().waiting() != 0 && std::chrono::steady_clock::now() < deadline) settle();
    settle();
    EXPECT_EQ(reply_budget().held(), 0u) << "the query holds its share while it waits for the deploy";
    deploy.reset();
    auto done = answered.get_future();
    ASSERT_EQ(done.wait_for(hang_limit), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

// Packets logged larger since the last query: the query measures its rows first and tops its share
// up to what they need before it fetches them. With the rest of the budget held elsewhere it waits
// for the larger share, holding none meanwhile, nor its read snapshot of the log, and answers once
// the budget has room.
TEST_F(LargeReplies, AGrownPacketLogIsFetchedOnlyUnderAShareThatCoversIt) {
    // The 400 packets of 300 bytes logged first, or the newest 400.
    const nlohmann::json first = {{"limit", 400}, {"ts_start", 1000}, {"ts_finish", 1399}};
    const nlohmann::json newest = {{"limit", 400}, {"ts_start", 0}, {"ts_finish", 0}};
    const auto call = [this](const nlohmann::json& params) {
        nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", kId}, {"method", "edge-get-pfloggs"}, {"params", params}};
        auto parsed = JsonRpcRequest::from_json(request);
        return rt.block_on(route_request(state, std::move(*parsed)));
    };
    ASSERT_TRUE(call(newest));
    {
        auto db = pflogger::open_pflog_db(pflog_db);
        ASSERT_TRUE(db);
        std::vector<std::uint8_t> packet(8000, 0x5a);
        for (int i = 0; i < 400; ++i) {
            ASSERT_TRUE(pflogger::insert_packet(
                *db, 2000 + i, pflogger::encode_packet_record(2000 + i, i, 8000, 8000, packet), 1, "pass"));
        }
    }
    const std::string whole = [&] {
        MethodResult r = call(newest);
        return r ? std::string(r->text()) : display_rpc_error(r.error());
    }();
    ASSERT_TRUE(call(first)) << "the last reply of its kind: 400 packets of 300 bytes";

    auto& budget = reply_budget();
    ASSERT_EQ(budget.held(), 0u);
    auto elsewhere = budget.try_take(budget.capacity() - (1u << 20));
    ASSERT_TRUE(elsewhere);
    auto answered = std::async(std::launch::async, [&] { return call(newest); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (budget.waiting() == 0 &&
           answered.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout &&
           std::chrono::steady_clock::now() < limit) {
    }
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered with its rows fetched under the last reply's share";
    EXPECT_EQ(budget.waiting(), 1u);
    EXPECT_EQ(budget.held(), budget.capacity() - (1u << 20)) << "it holds no share while it waits";
    {
        // Nor a read snapshot: capture writes on, and the log checkpoints whole and starts over.
        auto db = pflogger::open_pflog_db(pflog_db);
        ASSERT_TRUE(db);
        db->exec("CREATE TABLE IF NOT EXISTS capture_meanwhile (n INTEGER); INSERT INTO capture_meanwhile VALUES (1)");
        SQLite::Statement checkpoint(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(checkpoint.executeStep());
        EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0) << "the checkpoint waits for a snapshot held by the query";
    }
    elsewhere->release();
    MethodResult r = answered.get();
    ASSERT_TRUE(r) << display_rpc_error(r.error());
    EXPECT_EQ(r->text(), whole);
}

// A byte order mark before the body is passed over by every reader: the request, a deploy sorted
// into its turn, and the controller's bootstrap response of contract v1 are answered as without it.
TEST_F(Delivery_, ByteOrderMarkIsPassedOver) {
    state->mark_bootstrapped();
    const std::string id = kId;
    const std::string bodies[] = {
        status_request(id),
        R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"edge-deploy-nat","params":{"incarnation":1,"rules":5}})",
        R"({"jsonrpc":"2.0","id":")" + id + R"(","params":{"data":{"nat":[],"fw":{}}}})",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const std::string plain = deliver(kId, "ctl-replies", body).body;
        EXPECT_THAT(plain, ::testing::Not(::testing::HasSubstr("Not a JSON-RPC")));
        EXPECT_EQ(deliver(kId, "ctl-replies", "\xEF\xBB\xBF" + body).body, plain);
    }
}

// At level debug every body is logged, before it is read: no secret form shows, whether the
// request is served or refused.
TEST_F(Delivery_, DebugBodyLogShowsNoSecret) {
    struct Restore {
        log::Level level = log::threshold();
        ~Restore() { log::set_threshold(level); }
    } restore;
    log::set_threshold(log::Level::Debug);
    for (const auto& form : zelkor::testing::secret_forms()) {
        SCOPED_TRACE(form.name);
        const nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", kId}, {"method", form.method}, {"params", form.params}};
        deliver(kId, "ctl-replies", body.dump());
        bool body_logged = false;
        for (const auto& e : logs.events()) {
            EXPECT_EQ(e.text.find(form.secret), std::string::npos) << e.text;
            if (e.text.starts_with("[in] body:") && e.text.find(form.kept) != std::string::npos) body_logged = true;
        }
        EXPECT_TRUE(body_logged);
    }
}

TEST_F(Delivery_, FailedPublishIsLoggedOnly) {
    channel->fail_publishes(Error("connection closed"));
    Delivery delivery;
    delivery.body = status_request(kId);
    delivery.properties = Properties::with_correlation_id(kId);
    rt.block_on(handle_delivery(std::move(delivery), session(), state));
    EXPECT_TRUE(channel->published().empty());
    EXPECT_THAT(errors(), ::testing::ElementsAre(LogEvent{"zelkor_edge_daemon::amqp::dispatch", spdlog::level::err,
                                                          "Failed to send reply: connection closed"}));
}

TEST_F(Delivery_, QueryWhoseBlockingWorkThrowsIsAnsweredWithInternal) {
    using ::testing::_;
    using ::testing::Throw;
    const auto boom = Throw(std::runtime_error("counter source exploded"));
    ON_CALL(*stats, show_nat_rules()).WillByDefault(boom);
    ON_CALL(*stats, show_anchor_nat_rules(_)).WillByDefault(boom);
    ON_CALL(*stats, show_filter_rules()).WillByDefault(boom);
    ON_CALL(*stats, show_anchor_filter_rules(_)).WillByDefault(boom);
    ON_CALL(*stats, show_interfaces()).WillByDefault(boom);
    ON_CALL(*stats, show_table(_, _)).WillByDefault(boom);
    state->mark_bootstrapped();

    const std::string request = R"({"jsonrpc":"2.0","id":")" + std::string(kId) + R"(","method":"edge-get-fw-stats"})";
    const Publication p = deliver(kId, "ctl-replies", request);
    EXPECT_EQ(p.routing_key, "ctl-replies");
    EXPECT_EQ(p.properties.correlation_id, kId);
    // The query's blocking work threw: the handler still answers, Internal with the request's id.
    EXPECT_EQ(p.body, reply(R"({"jsonrpc":"2.0","id":")" + std::string(kId) +
                            R"(","error":{"code":-1,"data":{"hostname":"HOST"},"message":"Task join error: counter source exploded"}})"));
}

// A delivery's body counts as unread for its consumer until it has been read, wherever it is:
// taken out of the stream, and while its handler reads it (in place, or on the blocking pool for a
// large one); no longer once read, while the handler goes on (here a NAT deploy waits for the
// deploy lock, which the test holds; it is not newer than what runs, so it is then answered
// as done without applying anything).
TEST_F(Delivery_, ABodyCountsTowardItsConsumerUntilItIsRead) {
    state->mark_bootstrapped();
    for (const std::size_t rules : {1, 3000}) {
        SCOPED_TRACE(rules);
        std::string list;
        for (std::size_t i = 0; i < rules; ++i) {
            list += std::string(i == 0 ? "" : ",") +
                    R"({"action":"SNAT","iface":"wan0","from":"10.0.0.0/24","to":"any","translated":"198.51.100.7"})";
        }
        Delivery pushed;
        pushed.body = R"({"jsonrpc":"2.0","id":")" + std::string(kId) +
                      R"(","method":"edge-deploy-nat","params":{"incarnation":0,"rules":[)" + list + "]}}";
        pushed.properties = Properties::with_correlation_id(kId);
        EXPECT_EQ(pushed.body.size() > kSortHereMaxBody, rules > 1);
        auto stream = std::make_shared<EventStream>();
        stream->push(std::move(pushed));
        auto event = stream->try_next();
        ASSERT_TRUE(event && std::holds_alternative<Delivery>(*event));
        // Room for a body of the whole bound: only once nothing is unread.
        EXPECT_FALSE(stream->has_room_for(kConsumerBacklogBytes, kConsumerBacklogBytes)) << "taken out, not yet read";

        auto lock = state->deploy_lock.try_write();
        ASSERT_TRUE(lock);
        const auto before = channel->published().size();
        std::promise<void> done;
        boost::asio::co_spawn(boost::asio::make_strand(rt.context()),
                              handle_delivery(std::get<Delivery>(std::move(*event)), session(), state),
                              [&](std::exception_ptr) { done.set_value(); });
        event.reset();
        // A bound for a fault only: the body is read within milliseconds.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stream->has_room_for(kConsumerBacklogBytes, kConsumerBacklogBytes) &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(stream->has_room_for(kConsumerBacklogBytes, kConsumerBacklogBytes))
            << "read, the deploy waiting for its lock";
        EXPECT_EQ(channel->published().size(), before) << "the handler still runs";
        lock.reset();
        done.get_future().wait();
        EXPECT_EQ(channel->published().size(), before + 1);
    }
}

// A packet logger whose start throws, as its database library may.
struct ThrowingPacketLogger : FakePacketLogger {
    Status start() override { throw std::runtime_error("database is locked"); }
};

using DeliveryOnPfHost = fixtures::PfMethods;

TEST_F(DeliveryOnPfHost, ExceptionEscapingAHandlerIsAnsweredWithInternal) {
    logger = std::make_shared<ThrowingPacketLogger>();
    start(true);
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", kId}, {"method", "edge-bootstrap"}};
    request["params"]["policy"] = fixtures::bootstrap_policy(5);
    auto channel = std::make_shared<RecordingChannel>();
    AmqpSession session;
    session.channel = channel;
    Delivery delivery;
    delivery.body = request.dump();
    delivery.properties = Properties::with_correlation_id(kId);
    rt.block_on(handle_delivery(std::move(delivery), session, state));

    const auto published = channel->published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].routing_key, "reply_queue");
    EXPECT_EQ(published[0].properties.correlation_id, kId);
    EXPECT_EQ(published[0].body,
              reply(R"({"jsonrpc":"2.0","id":")" + std::string(kId) +
                    R"(","error":{"code":-1,"data":{"hostname":"HOST"},"message":"Handler of edge-bootstrap failed: database is locked"}})"));
    EXPECT_THAT(errors(), ::testing::Contains(LogEvent{"zelkor_edge_daemon::amqp::dispatch", spdlog::level::err,
                                                       "Handler of edge-bootstrap ended with an exception: database is "
                                                       "locked"}));
}

}  // namespace
}  // namespace zelkor::amqp
