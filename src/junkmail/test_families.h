// The junk-mail test families: header, date and MX checks, country of
// origin and routing, filter files and the built-in test types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "junkmail/junk_fields.h"

struct MessageContext;

// ---- Header, date and MX checks (header_checks.cpp) ----

// The header-analysis findings of one complete, unfolded header, ORed into
// headerFlags.
void CheckHeaderFlags(MessageContext& ctx, std::string_view header);
// The findings of a Date header's value (the text after "Date:"), as
// headerFlags bits; currentYear bounds the year.
std::uint32_t DateFindings(std::string_view value, int currentYear);
// The Message-ID findings of one Message-ID header, as headerFlags bits.
std::uint32_t MessageIdFindings(std::string_view header);
// Converts a Date value to seconds since 1970 (UTC). 1 when the value reads
// as a complete, valid date and time with a known zone; 0 otherwise, with
// the reason in error.
int DateToUtc(std::string_view value, std::int64_t& utc, std::string* error = nullptr);
// The end-of-headers findings: the bulk-mailer Message-Id rule on the last
// header, then the missing Date, To/Cc/Bcc and From bits and the HELO rule.
void FinishHeaderFlags(MessageContext& ctx, std::string_view lastHeader);
// Whether the domain can receive mail (MX records, else address records);
// fires the calling test when it cannot. 1 when the domain passed, 0 when
// the test fired.
int CheckDomainMail(MessageContext& ctx, std::string_view name, int testIndex);
// 1 for a valid or exempt HELO name, 0 for an invalid one.
int CheckHeloValid(MessageContext& ctx, std::string_view helo, int testIndex);

// ---- Country of origin and routing (country.cpp) ----

// The country of an address text; an empty record (code "") when the
// database is missing, the text is no IPv4 address or no block holds it.
CountryRecord LookupCountry(MessageContext& ctx, std::string_view address);
// Loads "all_list.dat" from the product folder once per message; 1 when the
// database is available.
int LoadCountryDatabase(MessageContext& ctx);
// One Received header of the walk and its hop address: extends the country
// chain and returns the routing bits for headerFlags.
std::uint32_t CountryStep(MessageContext& ctx, std::string_view header, std::string_view address);
// countryChain from the hop countries, oldest first.
void BuildCountryChain(MessageContext& ctx);
// The name of a country code from the built-in table, or "".
std::string_view CountryName(std::string_view code);
// Whether the first number of an IPv4 address belongs to the home region
// (1 afrinic, 2 apnic, 3 ARIN, 4 LACNIC, 5 RIPE_NCC); -1 for an unknown region.
int InHomeRegion(int region, int firstNumber);

// ---- Filter files (filter_files.cpp) ----

// The message text the filter files and the built-in tests read: the data
// file's first bytes, with the decoded copies once they were appended.
std::string_view MessageText(const MessageContext& ctx);
// Offset of the body in MessageText.
std::size_t MessageBodyStart(const MessageContext& ctx);
void DecodeSubject(MessageContext& ctx);
void AppendDecodedBody(MessageContext& ctx);
void AppendTagFreeBody(MessageContext& ctx);
// Every test of type "filter", in table order.
void RunFilterFiles(MessageContext& ctx);
// Decodes base64 (standard alphabet, other characters skipped, a group
// ends at "="), appending at most limit bytes to out.
void DecodeBase64Into(std::string_view in, std::string& out, std::size_t limit);
// Empties the process-wide cache of compiled expressions.
void ClearFilterRegexCache();

// ---- Built-in test types (builtin_tests.cpp) ----

void RunBuiltInTests(MessageContext& ctx);
void RunSupertest(MessageContext& ctx);
// The dynamic-HELO rule: four runs of digits as in host-1-2-3-4.
bool IsDynamicHelo(std::string_view helo);
