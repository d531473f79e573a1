// The frames of a whole session, answers included, as Wireshark's
// EtherCAT dissectors decode them: nothing malformed, no expert notes, and
// the EoE fields where they belong.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "fixture.h"
#include "tshark.h"

namespace
{

using Wireshark = MasterTest;

TEST_F(Wireshark, SessionDecodesCleanly)
{
#ifdef _WIN32
    GTEST_SKIP() << "tshark is a Linux program here; the Linux build decodes these frames";
#endif
    if (access(TSHARK, X_OK) != 0) {
        GTEST_SKIP() << "tshark not installed";
    }
    bring_up(3, 128);
    uint8_t image[4096];
    ecx_config_map_group(ctx, image, 0);
    ecx_readstate(ctx);
    eoe_param_t p{};
    p.mac_set = p.ip_set = p.subnet_set = p.default_gateway_set = 1;
    const uint8_t mac[6] = {0x01, 0x00, 0x04, 0x03, 0x02, 0x01};
    const uint8_t ip[4] = {192, 168, 3, 10};
    const uint8_t mask[4] = {255, 255, 255, 0};
    const uint8_t gw[4] = {192, 168, 3, 1};
    memcpy(p.mac.addr, mac, 6);
    memcpy(&p.ip.addr, ip, 4);
    memcpy(&p.subnet.addr, mask, 4);
    memcpy(&p.default_gateway.addr, gw, 4);
    EXPECT_GT(ecx_EOEsetIp(ctx, 1, 0, &p, 2000000), 0);
    // An ARP request in one fragment, an Ethernet frame in many.
    Bytes arp = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0,    0,    0, 0,   0x01, 0x08, 0x06,
                 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0, 0,   0,    0,    0x01,
                 192,  168,  3,    1,    0,    0,    0,    0,    0,    0, 192, 168,  3,    10};
    EXPECT_GT(ecx_EOEsend(ctx, 1, 0, static_cast<int>(arp.size()), arp.data(), 200000), 0);
    Bytes big(1000, 0x5A);
    big[12] = 0x88;
    big[13] = 0xB5; // local experimental EtherType: payload not dissected further
    EXPECT_GT(ecx_EOEsend(ctx, 2, 0, static_cast<int>(big.size()), big.data(), 200000), 0);
    // A full-size IPv4 frame in two fragments: the first fragment holds a
    // truncated packet, as every master sends it.
    Bytes ipv4(1514, 0);
    const Bytes eth_ip = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0,    0,    0,    0,
                          0x01, 0x08, 0x00, 0x45, 0x00, 0x05, 0xDC, 0x00, 0x01, 0x00, 0x00,
                          0x40, 0x11, 0x00, 0x00, 192,  168,  3,    1,    192,  168,  3,
                          10,   0x30, 0x39, 0x30, 0x39, 0x05, 0xC8, 0x00, 0x00};
    std::copy(eth_ip.begin(), eth_ip.end(), ipv4.begin());
    EXPECT_EQ(ecx_EOEsend(ctx, 1, 0, 1514, ipv4.data(), 200000), 16);
    link.slaves[0].outbox.push_back(
        mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(arp.begin(), arp.end())));
    ec_mbxbuft buf;
    EXPECT_GT(ecx_mbxreceive(ctx, 1, &buf, 0), 0);
    ecx_readstate(ctx);

    char path[] = "/tmp/ecat-wire-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(stub_write_pcap(&link, path));
    std::string file = path;
    // Wireshark hands fragment 0 of an EoE frame alone to its Ethernet
    // dissector, without reassembly: an IPv4 packet longer than that
    // fragment then shows IP and UDP length notes. Those, and only those,
    // are the dissector's, not the wire's.
    std::string bad =
        run_shell(std::string(TSHARK) + " -r " + file +
                  " -Y '_ws.malformed || _ws.expert' -T fields "
                  "-e frame.number -e ecat_mailbox.eoe.fragno -e ecat_mailbox.eoe.last "
                  "-e _ws.expert.message 2>/dev/null");
    size_t at = 0;
    int truncated_first_fragments = 0;
    while (at < bad.size()) {
        size_t nl = bad.find('\n', at);
        std::string line = bad.substr(at, nl - at);
        at = nl == std::string::npos ? bad.size() : nl + 1;
        bool first_of_many = line.find("\t0\t0\t") != std::string::npos;
        bool only_length_notes =
            line.find("IPv4 total length exceeds packet length") != std::string::npos &&
            line.find("Malformed") == std::string::npos;
        EXPECT_TRUE(first_of_many && only_length_notes) << line;
        truncated_first_fragments++;
    }
    EXPECT_EQ(truncated_first_fragments, 2) << "the big IPv4 frame's fragment 0, sent and back";
    std::string total =
        run_shell(std::string(TSHARK) + " -r " + file + " -Y ecat 2>/dev/null | wc -l");
    EXPECT_EQ(std::stoul(total), link.wire.size()) << "every frame decodes as EtherCAT";
    std::string init =
        run_shell(std::string(TSHARK) + " -r " + file +
                  " -Y ecat_mailbox.eoe.init -T fields -e ecat_mailbox.eoe.init.macaddr "
                  "-e ecat_mailbox.eoe.init.ipaddr -e ecat_mailbox.eoe.init.subnetmask "
                  "-e ecat_mailbox.eoe.init.defaultgateway 2>/dev/null");
    // The request, and the same datagram coming back from the line.
    const std::string line = "01:00:04:03:02:01\t192.168.3.10\t255.255.255.0\t192.168.3.1\n";
    EXPECT_EQ(init, line + line);
    std::string frags =
        run_shell(std::string(TSHARK) + " -r " + file +
                  " -Y 'ecat_mailbox.eoe.fragno' -T fields -e ecat_mailbox.eoe.fragno "
                  "2>/dev/null | sort | uniq -c | wc -l");
    EXPECT_GT(std::stoi(frags), 1) << "fragments numbered";
    unlink(path);
}

} // namespace
