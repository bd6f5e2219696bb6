// The list files on arbitrary contents. The input holds up to four files,
// each ended by a 0xFF byte: the list of the fromfile, ipfile and
// spamdomains tests, virus_domains.txt, virus_users.txt and the country
// database all_list.dat.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "junkmail/junkmail.h"
#include "junkmail/test_families.h"
#include "virus/virus.h"

// Cuts the input into four list files, writes them to the product folder and sets up a message
// whose sender, host and addresses the lists can match. The list tests run first, then the
// exclusion check and the country lookups, all on the same context. Results that are flags must be
// 0 or 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string product = fuzz::ProductFolder();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view part[4];
    for (std::string_view& p : part) {
        const std::size_t end = input.find('\xff');
        p = input.substr(0, end);
        // When the separators run out the input becomes empty, so the remaining parts are empty
        // files; they are still written, which replaces what the previous run left there.
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    }
    const std::string list = JoinPath(product, "list.txt");
    fuzz::WriteInput(list, part[0]);
    fuzz::WriteInput(JoinPath(product, "virus_domains.txt"), part[1]);
    fuzz::WriteInput(JoinPath(product, "virus_users.txt"), part[2]);
    fuzz::WriteInput(JoinPath(product, "all_list.dat"), part[3]);

    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    // The three tests share one list, so the same bytes go through three ways of reading it.
    ParseJunkMailLine(ctx, "FROM fromfile " + list + " x 1 0");
    ParseJunkMailLine(ctx, "IPS ipfile " + list + " x 1 0");
    ParseJunkMailLine(ctx, "DOMAINS spamdomains " + list + " x 1 0");
    ctx.sender = "bob@spam.example";
    ctx.senderDomain = "spam.example";
    ctx.reverseDns = "mail.other.example";
    ctx.hopIpText = "192.0.2.7";
    // An odd input size makes the message incoming, an even one leaves no direction set.
    ctx.directionFlags = size % 2 ? kDirIncoming : 0;
    ctx.recipCount = 1;
    ctx.recips[0].address = "ann@example.com";
    ctx.recips[0].resolvedAddress = "ann@example.com";

    RunFromFileTests(ctx);
    RunIpFileTests(ctx);
    RunBuiltInTests(ctx);
    for (int i = 0; i < ctx.testCount; ++i) {
        const int fired = ctx.tests[static_cast<std::size_t>(i)].triggered;
        if (fired != 0 && fired != 1) std::abort();
    }
    const int excluded = IsExcludedByDomainOrUser(ctx);
    if (excluded != 0 && excluded != 1) std::abort();
    const CountryRecord r = LookupCountry(ctx, "192.0.2.7");
    // An empty code means no country was found, and then the prefix length is not checked; an IPv4
    // prefix has at most 32 bits.
    if (r.code[0] && r.prefixLength > 32) std::abort();
    CountryStep(ctx, "Received: from a ([198.51.100.1]) by b", "198.51.100.1");
    return 0;
}
