// Random but seeded configurations: the written LKG text reads back equal on both roads, and
// writing what was read gives the same bytes.

#include <random>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "lb/model/records.hpp"
#include "lb/model/validate.hpp"

namespace zelkor::lb {
namespace {

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    LbData configuration() {
        LbData d;
        d.enabled = coin();
        d.certificates = list<Certificate>(4, [&] { return Certificate{text(), text(), maybe([&] { return text(); })}; });
        d.virtual_servers = list<VirtualServer>(4, [&] { return virtual_server(); });
        d.pools = list<Pool>(4, [&] { return pool(); });
        return d;
    }

private:
    bool coin() { return below(2) == 0; }
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    template <class T, class Fn>
    std::vector<T> list(std::size_t max, Fn&& fn) {
        std::vector<T> out(below(max + 1));
        for (auto& e : out) e = fn();
        return out;
    }
    template <class Fn>
    auto maybe(Fn&& fn) -> std::optional<decltype(fn())> {
        if (coin()) return std::nullopt;
        return fn();
    }
    template <class E, std::size_t N>
    E pick() {
        return static_cast<E>(below(N));
    }
    template <class T>
    T number() {
        switch (below(4)) {
            case 0: return 0;
            case 1: return std::numeric_limits<T>::max();
            default: return static_cast<T>(std::uniform_int_distribution<std::uint64_t>(0, std::numeric_limits<T>::max())(rng_));
        }
    }

    // Texts with everything the writer escapes or passes through unchanged.
    std::string text() {
        static const std::vector<std::string> pieces = {"a", "Z", "0", "-", " ", "\"", "\\", "/", "\n", "\r", "\t",
                                                        "\b", "\f", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
                                                        "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "{", "]", ":"};
        std::string out;
        for (std::size_t n = below(12); n > 0; --n) out += pieces[below(pieces.size())];
        return out;
    }

    IpAddress address() {
        IpAddress a;
        switch (below(4)) {
            case 0:
                for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = static_cast<std::uint8_t>(below(256));
                return a;
            case 1:  // IPv4-mapped
                a.v6 = true;
                a.bytes[10] = a.bytes[11] = 0xff;
                for (std::size_t i = 12; i < 16; ++i) a.bytes[i] = static_cast<std::uint8_t>(below(256));
                return a;
            default:  // groups that are often zero, so runs of every length occur
                a.v6 = true;
                for (std::size_t g = 0; g < 8; ++g) {
                    if (below(3) == 0) continue;
                    a.bytes[2 * g] = static_cast<std::uint8_t>(below(256));
                    a.bytes[2 * g + 1] = static_cast<std::uint8_t>(below(256));
                }
                return a;
        }
    }

    VirtualServer virtual_server() {
        VirtualServer v;
        v.id = text();
        v.ip_address = address();
        v.ports = list<std::string>(3, [&] { return text(); });
        v.profile = Profile{pick<ProfileType, 3>(), maybe([&] { return number<std::uint32_t>(); }),
                            maybe([&] { return pick<XForwardedFor, 2>(); }), coin()};
        v.pool = text();
        v.enabled = coin();
        v.max_concurrent_connections = maybe([&] { return number<std::uint32_t>(); });
        v.ssl = maybe([&] {
            return SslConfig{pick<SslMode, 2>(), text(), list<std::string>(3, [&] { return text(); }),
                             pick<TlsVersion, 2>(), maybe([&] {
                                 return ServerSsl{pick<VerifyMode, 2>(), maybe([&] { return text(); }),
                                                  pick<SniMode, 3>(), maybe([&] { return text(); })};
                             })};
        });
        v.persistence = maybe([&] {
            return Persistence{pick<PersistenceType, 2>(), maybe([&] { return number<std::uint32_t>(); }),
                               maybe([&] { return text(); }), maybe([&] { return pick<CookieMode, 1>(); })};
        });
        v.rules = list<L7Rule>(3, [&] {
            return L7Rule{pick<RulePhase, 5>(), pick<MatchStrategy, 2>(), list<Match>(3, [&] {
                              return Match{pick<MatchType, 5>(), maybe([&] { return text(); }), pick<MatchOp, 5>(),
                                           text(), coin(), coin()};
                          }),
                          list<Action>(3, [&] {
                              return Action{pick<ActionType, 8>(), maybe([&] { return text(); }),
                                            maybe([&] { return number<std::uint32_t>(); }),
                                            maybe([&] { return text(); }), maybe([&] { return text(); }),
                                            maybe([&] { return text(); })};
                          })};
        });
        return v;
    }

    Pool pool() {
        Pool p;
        p.id = text();
        p.algorithm = pick<PoolAlgorithm, 5>();
        p.min_active_members = number<std::uint32_t>();
        p.snat = maybe([&] { return Snat{pick<SnatType, 3>(), list<IpAddress>(2, [&] { return address(); })}; });
        p.members = list<Member>(4, [&] {
            return Member{address(), number<std::uint16_t>(), number<std::uint32_t>(), coin(), pick<AdminState, 3>()};
        });
        p.monitor = maybe([&] {
            return Monitor{pick<MonitorType, 5>(),
                           number<std::uint32_t>(),
                           number<std::uint32_t>(),
                           number<std::uint32_t>(),
                           number<std::uint32_t>(),
                           maybe([&] { return text(); }),
                           maybe([&] { return text(); }),
                           maybe([&] { return list<std::uint32_t>(3, [&] { return number<std::uint32_t>(); }); }),
                           maybe([&] { return number<std::uint16_t>(); }),
                           maybe([&] { return text(); }),
                           maybe([&] { return text(); }),
                           maybe([&] { return number<std::uint32_t>(); })};
        });
        return p;
    }

    std::mt19937_64 rng_;
};

TEST(LbRoundTrip, GeneratedConfigurationsSurviveBothRoads) {
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        const LbData original = Generator(seed).configuration();
        const std::string written = serialize_lb_data(original);

        auto from_lkg = parse_lb_data(written);
        ASSERT_TRUE(from_lkg) << from_lkg.error();
        EXPECT_EQ(*from_lkg, original);
        EXPECT_EQ(serialize_lb_data(*from_lkg), written);

        auto value = json::parse(written);
        ASSERT_TRUE(value) << value.error();
        (*value)["incarnation"] = seed;
        auto from_request = deserialize_deploy_lb_params(*value);
        ASSERT_TRUE(from_request) << from_request.error();
        EXPECT_EQ(from_request->incarnation, seed);
        EXPECT_EQ(from_request->data, original);

        // A configuration read back from its LKG is judged as it was when deployed, and a refusal
        // names the field it is about.
        const auto verdict = validate_lb_data(original);
        EXPECT_EQ(validate_lb_data(*from_lkg), verdict);
        if (verdict) {
            EXPECT_TRUE(verdict->starts_with("certificates") || verdict->starts_with("virtual_servers") ||
                        verdict->starts_with("pools"))
                << *verdict;
        }
    }
}

}  // namespace
}  // namespace zelkor::lb
