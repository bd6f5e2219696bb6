// libFuzzer target: the DNS reply parser on arbitrary bytes, and the check
// that decides whether a datagram answers the question.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dns/dns_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<DnsQuery> query = std::make_unique<DnsQuery>();
    query->ParseReply(data, size);
    if (query->recordCount < 0 || query->recordCount > kDnsMaxRecords) __builtin_trap();
    (void)query->MatchesRequest(data, size);
    return 0;
}
