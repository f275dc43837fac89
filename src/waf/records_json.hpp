/*
 * Ties each WAF record to its JSON keys: each RecordTraits gives the record's name, what happens
 * to unknown keys, and a tuple of field entries, each pairing a key with a member pointer.
 * `required` entries mark the keys a record cannot do without. Every entry of WafData is a plain
 * `field`, while a site's listen, backend and, inside tls, port, certificate and private_key are
 * all required. EnumTraits supplies the wire texts of WafMode.
 */
#pragma once
// Field tables of the WAF records. WafData passes over keys it does not know; the records inside
// a site refuse them.

#include "json/read.hpp"
#include "waf/records.hpp"

namespace zelkor::json {

template <>
struct EnumTraits<waf::WafMode> {
    // The two texts sit in the same order as WafMode's enumerators, "detect" for Detect and
    // "block" for Block.
    static constexpr std::array<std::string_view, 2> names{"detect", "block"};
};

template <>
struct RecordTraits<waf::WafListen> {
    using R = waf::WafListen;
    static constexpr std::string_view name = "WafListen";
    // A misspelled key inside listen, such as "adress", fails the parse rather than leaving addr
    // empty.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{
        required("addr", &R::addr),
        required("port", &R::port),
    };
};

template <>
struct RecordTraits<waf::WafBackend> {
    using R = waf::WafBackend;
    static constexpr std::string_view name = "WafBackend";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{
        required("addr", &R::addr),
        required("port", &R::port),
    };
};

template <>
struct RecordTraits<waf::WafCertificate> {
    using R = waf::WafCertificate;
    static constexpr std::string_view name = "WafCertificate";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{
        required("pem_encoded", &R::pem_encoded),
    };
};

template <>
struct RecordTraits<waf::WafTls> {
    using R = waf::WafTls;
    static constexpr std::string_view name = "WafTls";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr std::tuple fields{
        required("port", &R::port),
        required("certificate", &R::certificate),
        required("private_key", &R::private_key),
    };
};

template <>
struct RecordTraits<waf::WafSite> {
    using R = waf::WafSite;
    static constexpr std::string_view name = "WafSite";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    // tls is the only optional member of a site; without it neither a TLS server block nor TLS pf
    // rules are rendered for that site.
    static constexpr std::tuple fields{
        required("iface", &R::iface),
        required("listen", &R::listen),
        field("tls", &R::tls),
        required("backend", &R::backend),
    };
};

template <>
struct RecordTraits<waf::WafData> {
    using R = waf::WafData;
    static constexpr std::string_view name = "WafData";
    // Unlike the records inside a site, an unknown top-level key does not end the parse.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        field("mode", &R::mode),
        field("paranoia_level", &R::paranoia_level),
        field("worker_processes", &R::worker_processes),
        field("sites", &R::sites),
    };
};

}  // namespace zelkor::json
