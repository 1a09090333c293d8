#pragma once
#include <cstdint>
namespace qrn {
struct QRNHeader {
    std::uint16_t opCode;
    std::uint16_t sequence;
    std::uint8_t version;
    std::uint8_t reserved8;
    std::uint16_t reserved16;
    std::uint32_t length;
    std::uint32_t flags;
    std::uint32_t pid;
    std::uint32_t checksum;
};
void initQRNHeader(QRNHeader *hdr);
int xdrsize_QRNHeader();
}  // namespace qrn
