// Country of origin and routing: the country database of address blocks,
// the chain of hop countries and the home-region routing check.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "junkmail/junkmail.h"
#include "junkmail/test_families.h"
#include "mailserver/mailserver.h"
#include "platform/fs.h"
#include "platform/settings_memo.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/text.h"

namespace {

// Turns a hop's IPv4 address into a country record, collects the countries a message passed
// through and judges whether a hop lies in the configured home region. CountryStep handles one
// hop: it looks the address up, appends to ctx.countryHops when the country changes, and returns a
// routing result. LookupCountry loads the database on first need through LoadCountryDatabase,
// which keeps the outcome in the message context. BuildCountryChain reads the collected hops, so
// it belongs after the last CountryStep of the message.
struct CountryName {
    const char* code;
    const char* name;
};

// Region and special codes first, then the country codes.
constexpr CountryName kCountries[] = {
    {"*1", "[Multi-Regional]"},
    {"*2", "[Europe]"},
    {"*3", "[North America]"},
    {"*4", "[Central/South America]"},
    {"*5", "[Pacific Rim]"},
    {"*A", "[ARIN Unlisted]"},
    {"*B", "[Public Data Network]"},
    {"*E", "[RIPE Unlisted]"},
    {"*I", "[Private IP]"},
    {"*L", "[Loopback]"},
    {"*M", "[Multicast]"},
    {"*P", "[APNIC Unlisted]"},
    {"*R", "[IANA Reserved]"},
    {"*U", "[Unknown]"},
    {"AF", "AFGHANISTAN"},
    {"AL", "ALBANIA"},
    {"DZ", "ALGERIA"},
    {"AS", "AMERICAN SAMOA"},
    {"AD", "ANDORRA"},
    {"AO", "ANGOLA"},
    {"AI", "ANGUILLA"},
    {"AQ", "ANTARCTICA"},
    {"AG", "ANTIGUA AND BARBUDA"},
    {"AR", "ARGENTINA"},
    {"AM", "ARMENIA"},
    {"AW", "ARUBA"},
    {"AU", "AUSTRALIA"},
    {"AT", "AUSTRIA"},
    {"AZ", "AZERBAIJAN"},
    {"BS", "BAHAMAS"},
    {"BH", "BAHRAIN"},
    {"BD", "BANGLADESH"},
    {"BB", "BARBADOS"},
    {"BY", "BELARUS"},
    {"BE", "BELGIUM"},
    {"BZ", "BELIZE"},
    {"BJ", "BENIN"},
    {"BM", "BERMUDA"},
    {"BT", "BHUTAN"},
    {"BO", "BOLIVIA"},
    {"BA", "BOSNIA AND HERZEGOVINA"},
    {"BW", "BOTSWANA"},
    {"BV", "BOUVET ISLAND"},
    {"BR", "BRAZIL"},
    {"IO", "BRITISH INDIAN OCEAN TERRITORY"},
    {"BN", "BRUNEI DARUSSALAM"},
    {"BG", "BULGARIA"},
    {"BF", "BURKINA FASO"},
    {"BI", "BURUNDI"},
    {"KH", "CAMBODIA"},
    {"CM", "CAMEROON"},
    {"CA", "CANADA"},
    {"CV", "CAPE VERDE"},
    {"KY", "CAYMAN ISLANDS"},
    {"CF", "CENTRAL AFRICAN REPUBLIC"},
    {"TD", "CHAD"},
    {"CL", "CHILE"},
    {"CN", "CHINA"},
    {"CX", "CHRISTMAS ISLAND"},
    {"CC", "COCOS (KEELING) ISLANDS"},
    {"CO", "COLOMBIA"},
    {"KM", "COMOROS"},
    {"CG", "CONGO"},
    {"CD", "CONGO, THE DEMOCRATIC REPUBLIC OF THE"},
    {"CK", "COOK ISLANDS"},
    {"CR", "COSTA RICA"},
    {"CI", "COTE D'IVOIRE"},
    {"HR", "CROATIA"},
    {"CU", "CUBA"},
    {"CY", "CYPRUS"},
    {"CZ", "CZECH REPUBLIC"},
    {"DK", "DENMARK"},
    {"DJ", "DJIBOUTI"},
    {"DM", "DOMINICA"},
    {"DO", "DOMINICAN REPUBLIC"},
    {"TP", "EAST TIMOR"},
    {"EC", "ECUADOR"},
    {"EG", "EGYPT"},
    {"SV", "EL SALVADOR"},
    {"GQ", "EQUATORIAL GUINEA"},
    {"ER", "ERITREA"},
    {"EE", "ESTONIA"},
    {"ET", "ETHIOPIA"},
    {"EU", "'EU' [corrupt RIPE data]"},
    {"FK", "FALKLAND ISLANDS (MALVINAS)"},
    {"FO", "FAROE ISLANDS"},
    {"FJ", "FIJI"},
    {"FI", "FINLAND"},
    {"FR", "FRANCE"},
    {"GF", "FRENCH GUIANA"},
    {"PF", "FRENCH POLYNESIA"},
    {"TF", "FRENCH SOUTHERN TERRITORIES"},
    {"GA", "GABON"},
    {"GM", "GAMBIA"},
    {"GE", "GEORGIA"},
    {"DE", "GERMANY"},
    {"GH", "GHANA"},
    {"GI", "GIBRALTAR"},
    {"GR", "GREECE"},
    {"GL", "GREENLAND"},
    {"GD", "GRENADA"},
    {"GP", "GUADELOUPE"},
    {"GU", "GUAM"},
    {"GT", "GUATEMALA"},
    {"GN", "GUINEA"},
    {"GW", "GUINEA-BISSAU"},
    {"GY", "GUYANA"},
    {"HT", "HAITI"},
    {"HM", "HEARD ISLAND AND MCDONALD ISLANDS"},
    {"VA", "HOLY SEE (VATICAN CITY STATE)"},
    {"HN", "HONDURAS"},
    {"HK", "HONG KONG"},
    {"HU", "HUNGARY"},
    {"IS", "ICELAND"},
    {"IN", "INDIA"},
    {"ID", "INDONESIA"},
    {"IR", "IRAN, ISLAMIC REPUBLIC OF"},
    {"IQ", "IRAQ"},
    {"IE", "IRELAND"},
    {"IL", "ISRAEL"},
    {"IT", "ITALY"},
    {"JM", "JAMAICA"},
    {"JP", "JAPAN"},
    {"JO", "JORDAN"},
    {"KZ", "KAZAKHSTAN"},
    {"KE", "KENYA"},
    {"KI", "KIRIBATI"},
    {"KP", "KOREA, DEMOCRATIC PEOPLE'S REPUBLIC OF"},
    {"KR", "KOREA, REPUBLIC OF"},
    {"KW", "KUWAIT"},
    {"KG", "KYRGYZSTAN"},
    {"LA", "LAO PEOPLE'S DEMOCRATIC REPUBLIC"},
    {"LV", "LATVIA"},
    {"LB", "LEBANON"},
    {"LS", "LESOTHO"},
    {"LR", "LIBERIA"},
    {"LY", "LIBYAN ARAB JAMAHIRIYA"},
    {"LI", "LIECHTENSTEIN"},
    {"LT", "LITHUANIA"},
    {"LU", "LUXEMBOURG"},
    {"MO", "MACAO"},
    {"MK", "MACEDONIA, THE FORMER YUGOSLAV REPUBLIC OF"},
    {"MG", "MADAGASCAR"},
    {"MW", "MALAWI"},
    {"MY", "MALAYSIA"},
    {"MV", "MALDIVES"},
    {"ML", "MALI"},
    {"MT", "MALTA"},
    {"MH", "MARSHALL ISLANDS"},
    {"MQ", "MARTINIQUE"},
    {"MR", "MAURITANIA"},
    {"MU", "MAURITIUS"},
    {"YT", "MAYOTTE"},
    {"MX", "MEXICO"},
    {"FM", "MICRONESIA, FEDERATED STATES OF"},
    {"MD", "MOLDOVA, REPUBLIC OF"},
    {"MC", "MONACO"},
    {"MN", "MONGOLIA"},
    {"MS", "MONTSERRAT"},
    {"MA", "MOROCCO"},
    {"MZ", "MOZAMBIQUE"},
    {"MM", "MYANMAR"},
    {"NA", "NAMIBIA"},
    {"NR", "NAURU"},
    {"NP", "NEPAL"},
    {"NL", "NETHERLANDS"},
    {"AN", "NETHERLANDS ANTILLES"},
    {"NC", "NEW CALEDONIA"},
    {"NZ", "NEW ZEALAND"},
    {"NI", "NICARAGUA"},
    {"NE", "NIGER"},
    {"NG", "NIGERIA"},
    {"NU", "NIUE"},
    {"NF", "NORFOLK ISLAND"},
    {"MP", "NORTHERN MARIANA ISLANDS"},
    {"NO", "NORWAY"},
    {"OM", "OMAN"},
    {"PK", "PAKISTAN"},
    {"PW", "PALAU"},
    {"PS", "PALESTINIAN TERRITORY, OCCUPIED"},
    {"PA", "PANAMA"},
    {"PG", "PAPUA NEW GUINEA"},
    {"PY", "PARAGUAY"},
    {"PE", "PERU"},
    {"PH", "PHILIPPINES"},
    {"PN", "PITCAIRN"},
    {"PL", "POLAND"},
    {"PT", "PORTUGAL"},
    {"PR", "PUERTO RICO"},
    {"QA", "QATAR"},
    {"RE", "REUNION"},
    {"RO", "ROMANIA"},
    {"RU", "RUSSIAN FEDERATION"},
    {"RW", "RWANDA"},
    {"SH", "SAINT HELENA"},
    {"KN", "SAINT KITTS AND NEVIS"},
    {"LC", "SAINT LUCIA"},
    {"PM", "SAINT PIERRE AND MIQUELON"},
    {"VC", "SAINT VINCENT AND THE GRENADINES"},
    {"WS", "SAMOA"},
    {"SM", "SAN MARINO"},
    {"ST", "SAO TOME AND PRINCIPE"},
    {"SA", "SAUDI ARABIA"},
    {"SN", "SENEGAL"},
    {"SC", "SEYCHELLES"},
    {"SL", "SIERRA LEONE"},
    {"SG", "SINGAPORE"},
    {"SK", "SLOVAKIA"},
    {"SI", "SLOVENIA"},
    {"SB", "SOLOMON ISLANDS"},
    {"SO", "SOMALIA"},
    {"ZA", "SOUTH AFRICA"},
    {"GS", "SOUTH GEORGIA AND THE SOUTH SANDWICH ISLANDS"},
    {"ES", "SPAIN"},
    {"LK", "SRI LANKA"},
    {"SD", "SUDAN"},
    {"SR", "SURINAME"},
    {"SJ", "SVALBARD AND JAN MAYEN"},
    {"SZ", "SWAZILAND"},
    {"SE", "SWEDEN"},
    {"CH", "SWITZERLAND"},
    {"SY", "SYRIAN ARAB REPUBLIC"},
    {"TW", "TAIWAN, PROVINCE OF CHINA"},
    {"TJ", "TAJIKISTAN"},
    {"TZ", "TANZANIA, UNITED REPUBLIC OF"},
    {"TH", "THAILAND"},
    {"TG", "TOGO"},
    {"TK", "TOKELAU"},
    {"TO", "TONGA"},
    {"TT", "TRINIDAD AND TOBAGO"},
    {"TN", "TUNISIA"},
    {"TR", "TURKEY"},
    {"TM", "TURKMENISTAN"},
    {"TC", "TURKS AND CAICOS ISLANDS"},
    {"TV", "TUVALU"},
    {"UG", "UGANDA"},
    {"UA", "UKRAINE"},
    {"AE", "UNITED ARAB EMIRATES"},
    {"GB", "UNITED KINGDOM"},
    {"US", "UNITED STATES"},
    {"UM", "UNITED STATES MINOR OUTLYING ISLANDS"},
    {"UY", "URUGUAY"},
    {"UZ", "UZBEKISTAN"},
    {"VU", "VANUATU"},
    {"VE", "VENEZUELA"},
    {"VN", "VIET NAM"},
    {"VG", "VIRGIN ISLANDS, BRITISH"},
    {"VI", "VIRGIN ISLANDS, U.S."},
    {"WF", "WALLIS AND FUTUNA"},
    {"EH", "WESTERN SAHARA"},
    {"YE", "YEMEN"},
    {"YU", "YUGOSLAVIA"},
    {"ZM", "ZAMBIA"},
    {"ZW", "ZIMBABWE"},
    {"UK", "UNITED KINGDOM"},
};
// Derived from the array, so loops over the table follow its real length.
constexpr int kCountryCount = static_cast<int>(sizeof kCountries / sizeof kCountries[0]);
// Adding or removing a row stops the build until this number is changed too. Row positions also
// leave this code as CountryRecord::nameIndex, so reordering rows changes what a stored index
// means.
static_assert(kCountryCount == 255, "the names table has 255 entries");

// Both ends belong to the range; a single number is written with low equal to high.
struct Range {
    int low;
    int high;
};

// First numbers of the IPv4 addresses inside each home region.
constexpr Range kAfrinic[] = {{41, 41}, {154, 154}, {196, 197}};
// The order of the ranges inside a table does not matter, since InRanges scans them all. A number
// found in no table, such as 5, counts as outside whichever valid home region is set.
constexpr Range kApnic[] = {{1, 1},     {14, 14},   {27, 27},   {43, 43},   {58, 61},   {110, 126},
                            {133, 133}, {150, 150}, {153, 153}, {163, 163}, {171, 171}, {175, 175},
                            {180, 180}, {182, 183}, {202, 203}, {210, 211}, {218, 223}};
constexpr Range kArin[] = {{3, 4},     {6, 9},     {11, 13},   {15, 22},   {24, 24},   {26, 26},   {28, 30},
                           {32, 35},   {38, 38},   {40, 40},   {44, 45},   {47, 48},   {50, 50},   {52, 56},
                           {63, 76},   {96, 99},   {107, 108}, {128, 132}, {134, 140}, {142, 144}, {146, 149},
                           {152, 152}, {155, 162}, {164, 170}, {172, 174}, {184, 184}, {192, 192}, {198, 199},
                           {204, 209}, {214, 216}};
constexpr Range kLacnic[] = {{177, 177}, {181, 181}, {186, 187}, {189, 191}, {200, 201}};
constexpr Range kRipe[] = {{2, 2},     {25, 25},   {31, 31},   {46, 46},   {51, 51},   {57, 57},   {62, 62},
                           {77, 95},   {109, 109}, {141, 141}, {145, 145}, {151, 151}, {176, 176}, {178, 178},
                           {188, 188}, {193, 195}, {212, 213}, {217, 217}};

// The array length is deduced from the argument, so tables of different sizes share this one
// function and no length can get out of step.
template <std::size_t N>
bool InRanges(const Range (&ranges)[N], int n) {
    for (const Range& r : ranges) {
        // With {196, 197}, both 196 and 197 hit and 198 does not.
        if (n >= r.low && n <= r.high) return true;
    }
    return false;
}

// Works on the text where a prefix is enough. The dot in each prefix matters: without it "10"
// would also take in addresses that begin with 100.
bool IsLocalHop(std::string_view ip) {
    if (ip == "0.0.0.0" || ip.starts_with("127.") || ip.starts_with("10.") || ip.starts_with("192.168.")) return true;
    std::uint32_t v = 0;
    // The local part of 172 covers second numbers 16 to 31, which no single text prefix can
    // express, so the address is parsed. A text that does not parse is not treated as local.
    if (ip.starts_with("172.") && ParseIpv4(ip, v)) {
        // The first number sits in the top byte, so shifting by 16 and masking leaves the second.
        // For 0xAC140101 this gives 0x14, that is 20, which is local; 32 would not be.
        const unsigned second = (v >> 16) & 255;
        return second >= 16 && second <= 31;
    }
    return false;
}

std::string DottedText(std::uint32_t v) {
    return FormatString("%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// Gives the row in kCountries, or -1 when the code is not listed. Case is ignored, and the first
// matching row wins.
int NameIndex(std::string_view code) {
    for (int i = 0; i < kCountryCount; ++i) {
        if (EqualsNoCase(code, kCountries[i].code)) return i;
    }
    return -1;
}

}  // namespace

// An unknown code gives an empty view. A found name points into the constant table, so the view
// stays valid for the life of the process.
std::string_view CountryName(std::string_view code) {
    int i = NameIndex(code);
    return i < 0 ? std::string_view() : std::string_view(kCountries[i].name);
}

// Has three results: 1 for inside, 0 for outside and -1 when the region itself is not 1 to 5. The
// first number 193 gives 1 for region 5 but 0 for region 3.
int InHomeRegion(int region, int firstNumber) {
    switch (region) {
        case 1: return InRanges(kAfrinic, firstNumber) ? 1 : 0;
        case 2: return InRanges(kApnic, firstNumber) ? 1 : 0;
        case 3: return InRanges(kArin, firstNumber) ? 1 : 0;
        case 4: return InRanges(kLacnic, firstNumber) ? 1 : 0;
        case 5: return InRanges(kRipe, firstNumber) ? 1 : 0;
        // Kept apart from 0 so that a bad setting is not mistaken for a hop outside the home
        // region.
        default: return -1;
    }
}

namespace {

// The blocks of the database file.
CountryDatabase DecodeCountryDatabase(const std::string& data) {
    // Each record takes 8 bytes: four of network, two of prefix length and two of country code.
    // Leftover bytes that do not fill a record are ignored, so 20 bytes give 2 records.
    const std::size_t count = data.size() / 8;
    CountryDatabase db;
    // An upper bound, since records with an unusable prefix are skipped below.
    db.blocks.reserve(count);
    // Read as unsigned, because a plain char of 0x80 or more could be negative and spoil the
    // shifted values.
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (std::size_t i = 0; i < count; ++i, p += 8) {
        CountryDbEntry e;
        // The lowest byte comes first in the file: bytes 00 00 A8 C0 make 0xC0A80000. Building the
        // value by shifts gives the same result on any host byte order, and the casts keep the
        // shift by 24 out of signed int.
        e.network = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        // Going through a signed 16-bit type turns the bytes FF FF into -1, which the range check
        // then drops instead of seeing 65535.
        const int prefix = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[4] | p[5] << 8));
        // A prefix outside 0..32 names no block.
        if (prefix < 0 || prefix > 32) continue;
        e.prefixLength = prefix;
        // Worked out once here, so the scan in FindBlock need not derive it for every block and
        // address.
        e.mask = PrefixMask(prefix);
        e.code[0] = static_cast<char>(p[6]);
        e.code[1] = static_cast<char>(p[7]);
        // The terminator lets the two letters be used as a C string by the name lookup and the
        // comparisons.
        e.code[2] = 0;
        db.blocks.push_back(e);
    }
    return db;
}

// The same with the index: worth its sorting only for a database that many
// messages share.
CountryDatabase DecodeAndIndexCountryDatabase(const std::string& data) {
    CountryDatabase db = DecodeCountryDatabase(data);
    // The index stores positions in db.blocks rather than pointers, so it stays correct when the
    // database object is moved.
    for (std::size_t i = 0; i < db.blocks.size(); ++i) {
        const CountryDbEntry& e = db.blocks[i];
        // A block with bits set below its prefix can never equal a masked address, so the plain
        // scan would never choose it. Leaving it out keeps both search paths giving the same
        // answer.
        if ((e.network & e.mask) == e.network)
            db.byPrefix[e.prefixLength].emplace_back(e.network, static_cast<std::uint32_t>(i));
    }
    for (auto& networks : db.byPrefix) {
        // Pairs sort by network and then by file position. Of (N, 7) and (N, 3) the second comes
        // first, and it is the one that the removal of duplicates keeps.
        std::sort(networks.begin(), networks.end());
        // Of the blocks naming one network, the first in the file counts.
        networks.erase(std::unique(networks.begin(), networks.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; }),
                       networks.end());
    }
    // Tells FindBlock to use byPrefix; it must stay false for a database whose lists were not
    // filled.
    db.indexed = true;
    return db;
}

// The file holds a few hundred thousand blocks: decoded once for each
// version of it, not once a message.
SettingsMemo<CountryDatabase>& DecodedDatabases() {
    // Never destroyed: a worker may still load the database while the
    // process ends.
    static auto* memo = new SettingsMemo<CountryDatabase>;
    // The static pointer is initialised once, even when several workers reach this function
    // together.
    return *memo;
}

// The block of the longest prefix that holds the address, the first in the
// file among blocks of that length; nullptr when none does.
const CountryDbEntry* FindBlock(const CountryDatabase& db, std::uint32_t ip) {
    // Without an index every block is compared, which costs less than sorting for a database used
    // by one message.
    if (!db.indexed) {
        const CountryDbEntry* best = nullptr;
        for (const CountryDbEntry& e : db.blocks) {
            if ((ip & e.mask) != e.network) continue;
            // Strictly greater, so among equal lengths the block met first stays.
            if (!best || e.prefixLength > best->prefixLength) best = &e;
        }
        return best;
    }
    // Going from 32 down means the first hit is already the longest prefix. An address held by
    // both a /8 and a /16 is found in the /16 list and the search stops there.
    for (int prefix = 32; prefix >= 0; --prefix) {
        const auto& networks = db.byPrefix[prefix];
        if (networks.empty()) continue;
        const std::uint32_t network = ip & PrefixMask(prefix);
        // The binary search relies on the order set when the index was built, and compares
        // networks only.
        auto it = std::lower_bound(networks.begin(), networks.end(), network,
                                   [](const auto& entry, std::uint32_t n) { return entry.first < n; });
        // lower_bound may stop at a larger network, so equality has to be checked. The returned
        // pointer is into db.blocks and is valid only while that database lives.
        if (it != networks.end() && it->first == network) return &db.blocks[it->second];
    }
    return nullptr;
}

}  // namespace

// Returns 1 when the message has a database and 0 when not. Calling it again is cheap, so each
// lookup may do so.
int LoadCountryDatabase(MessageContext& ctx) {
    // The state is 0 before the first try, 1 after success and -1 after failure. Remembering the
    // failure keeps a message with many hops from trying the file again for each.
    if (ctx.countryDbState != 0) return ctx.countryDbState > 0 ? 1 : 0;
    const std::string path = JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "all_list.dat");
    bool fromMemory = false;
    const std::shared_ptr<const std::string> data = SettingsFileText(path, &fromMemory);
    if (!data) {
        ctx.countryDbState = -1;
        return 0;
    }
    // A text read from the file is this message's alone (where texts are
    // never kept): decoded for it, and scanned, as it always was.
    if (fromMemory)
        ctx.countryDb = DecodedDatabases().Get(data, DecodeAndIndexCountryDatabase);
    else
        ctx.countryDb = std::make_shared<const CountryDatabase>(DecodeCountryDatabase(*data));
    // Set after ctx.countryDb is filled, since a positive state is taken to mean that the pointer
    // can be used.
    ctx.countryDbState = 1;
    return 1;
}

// When the database is missing, the address does not parse or no block holds it, the record comes
// back as constructed. CountryStep recognises a usable one by its first code character.
CountryRecord LookupCountry(MessageContext& ctx, std::string_view address) {
    CountryRecord r;
    if (!LoadCountryDatabase(ctx)) return r;
    std::uint32_t ip = 0;
    if (!ParseIpv4(address, ip)) return r;
    const CountryDbEntry* best = FindBlock(*ctx.countryDb, ip);
    if (!best) return r;
    // Copies the whole array with its terminator, so both code fields must keep the same size.
    std::memcpy(r.code, best->code, sizeof r.code);
    // A code missing from the names table still gives a record: nameIndex is -1 and countryName
    // stays unset, while the code and the block remain usable.
    r.nameIndex = NameIndex(r.code);
    if (r.nameIndex >= 0) r.countryName = kCountries[r.nameIndex].name;
    r.network = best->network;
    // The block's last address; the masks never let it wrap past the end.
    r.lastAddress = best->network | ~best->mask;
    // With network 0x0A000000 and prefix length 8, the inverted mask is 0x00FFFFFF and the last
    // address becomes 0x0AFFFFFF.
    r.prefixLength = best->prefixLength;
    r.networkText = DottedText(r.network);
    r.lastAddressText = DottedText(r.lastAddress);
    return r;
}

// Makes two separate judgements on one hop. The country part only extends ctx.countryHops; the
// return value comes from the header text and the home-region check, which works without a
// database. 0 means neither had anything to report.
std::uint32_t CountryStep(MessageContext& ctx, std::string_view header, std::string_view address) {
    // EST is five hours and EDT four hours behind UTC, so these offsets contradict their zone
    // names. The test stands before the address check and therefore also covers a hop without an
    // address.
    if (header.find("-0600 (EST)") != std::string_view::npos || header.find("-0700 (EDT)") != std::string_view::npos)
        return 0x82000000u;
    if (address.empty()) return 0;
    // A view need not end in a zero character, so the log calls get a copy that does.
    const std::string ip(address);
    LOG_JUNK(ctx, 100, "Testing IP %s", ip.c_str());
    // Local hops leave before the lookup: they neither enter the country chain nor count as
    // outside the home region.
    if (IsLocalHop(address)) {
        LOG_JUNK(ctx, 100, "Skipping local IP address %s for country data.", ip.c_str());
        return 0;
    }
    CountryRecord r = LookupCountry(ctx, address);
    if (ctx.countryDbState > 0 && r.code[0]) {
        // Consecutive hops with one code are kept once, but a return to an earlier country is
        // recorded again: US, US, CA, US is stored as US, CA, US.
        if (ctx.countryHops.empty()) {
            LOG_JUNK(ctx, 100, "Doing COUNTRYCHAIN=0");
            ctx.countryHops.push_back(r);
        } else if (!EqualsNoCase(ctx.countryHops.back().code, r.code)) {
            LOG_JUNK(ctx, 100, "Doing COUNTRYCHAIN=1+");
            ctx.countryHops.push_back(r);
        }
    }
    std::uint32_t v = 0;
    // A bracket text that is no IPv4 address has no region.
    if (!ParseIpv4(address, v)) return 0;
    // The top byte is the address's first number, the only part the region tables look at.
    const int inside = InHomeRegion(Globals().homeRegion, static_cast<int>(v >> 24));
    if (inside < 0) {
        LOG_JUNK(ctx, 30, "Error:  Undefine Region");
        return 0;
    }
    // A hop outside the region returns 1 whatever the header flags say.
    if (!inside) {
        LOG_JUNK(ctx, 100, "SPAMROUTING processing IPb %-16.16s.", ip.c_str());
        return 1;
    }
    // For a hop inside the region, the lowest bit of headerFlags decides between this result and
    // 0.
    if (ctx.headerFlags & 1u) {
        LOG_JUNK(ctx, 100, "SPAMROUTING processing IPa %-16.16s.", ip.c_str());
        return 0x20000100u;
    }
    return 0;
}

// Walks the hops from the last recorded to the first. If UNITED STATES was recorded before CANADA,
// the text is "CANADA->UNITED STATES->destination".
void BuildCountryChain(MessageContext& ctx) {
    std::string chain;
    for (auto it = ctx.countryHops.rbegin(); it != ctx.countryHops.rend(); ++it) {
        // Skipped before the arrow is added, so a hop without a name leaves no empty link.
        if (it->countryName.empty()) continue;
        if (!chain.empty()) chain += "->";
        chain += it->countryName.view();
    }
    // With no named hop the chain stays empty instead of holding only the destination.
    if (!chain.empty()) chain += "->destination";
    ctx.countryChain = chain;
}
