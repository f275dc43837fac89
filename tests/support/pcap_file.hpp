#pragma once
// Reading back what "edge-get-pfloggs" answers: the base64 text decoded, and the pcap file read
// by real libpcap.

#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace zelkor::testing {

inline std::vector<std::uint8_t> decode_base64(const std::string& text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        ADD_FAILURE() << "not base64: " << text.substr(0, 80);
        return {};
    }
    std::size_t size = static_cast<std::size_t>(n);
    if (!text.empty() && text.back() == '=') --size;
    if (text.size() > 1 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

struct PcapPacket {
    std::uint32_t sec = 0, usec = 0, caplen = 0, len = 0;
    std::vector<std::uint8_t> bytes;
};

struct PcapFile {
    int linktype = -1;
    int snaplen = -1;
    std::vector<PcapPacket> packets;
};

// The file as libpcap reads it; a file libpcap refuses is a test failure.
inline PcapFile read_pcap(const std::vector<std::uint8_t>& file) {
    PcapFile out;
    FILE* f = fmemopen(const_cast<std::uint8_t*>(file.data()), file.size(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "fmemopen failed";
        return out;
    }
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_fopen_offline(f, err);
    if (p == nullptr) {
        std::fclose(f);
        ADD_FAILURE() << "libpcap refuses the file: " << err;
        return out;
    }
    out.linktype = pcap_datalink(p);
    out.snaplen = pcap_snapshot(p);
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &h, &data) == 1) {
        out.packets.push_back({static_cast<std::uint32_t>(h->ts.tv_sec), static_cast<std::uint32_t>(h->ts.tv_usec),
                               h->caplen, h->len, std::vector<std::uint8_t>(data, data + h->caplen)});
    }
    pcap_close(p);  // closes f
    return out;
}

}  // namespace zelkor::testing
