// Sender Policy Framework evaluation of the remote host for the envelope
// sender's domain: results PASS, FAIL, UNKNOWN and ERROR (kSpf* in
// junk_fields.h), with a report of every step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "junkmail/junk_fields.h"

// Evaluates the query's record; recursive for include: and redirect=.
// Fill heloName, ipText, spfSender and dnsServer first; StartSpfQuery does
// that and resets the rest.
int EvaluateSpf(SpfQuery& q);
// Evaluates one record text as EvaluateSpf does after fetching it.
int EvaluateSpfRecord(SpfQuery& q, std::string_view record);
// The SPF record of the domain into recordText; 0 with errorText set when
// there is none that can be used.
int FetchSpfRecord(SpfQuery& q, std::string_view domain);
// The ptr mechanism for the target domain: 1 when it matches.
int CheckPtr(SpfQuery& q, std::string_view target);
// Expands the macros of text; 0 with errorText set on failure.
int ExpandSpfMacros(SpfQuery& q, std::string_view text, std::string& out);

// Resets the query for a new evaluation of one message.
void StartSpfQuery(SpfQuery& q, std::string_view helo, std::string_view ip, std::string_view sender,
                   std::string_view dnsServer);
// The report name of a result ("ZERO", "UNKNOWN", "PASS", "FAIL", "ERROR").
const char* SpfResultName(int result);

// Reads four numbers 0..255 separated by dots, first number in the top byte.
bool ParseDottedQuad(std::string_view text, std::uint32_t& value);

struct MessageContext;
// The spf test: evaluates once per message, then compares the result with
// the test's parameter ("pass", "fail", "unknown").
void RunSpfTest(MessageContext& ctx, int testIndex);
