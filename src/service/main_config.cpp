/*
 * Reads the main configuration file line by line and stores each recognised setting either in the
 * caller's message record or in the process-wide settings. ReadMainConfiguration normalises each
 * line and passes what is left to ApplyMainSetting, which takes the first word as the key and the
 * second as its value. Unknown keys are ignored, and a key that is absent leaves its field
 * unchanged. The install folder must be set before the read, since the file's path is built from
 * it.
 */
#include "service/main_config.h"

#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

bool IsOn(std::string_view v) { return EqualsNoCase(v, "ON"); }

// Keeps wait times from going below zero: -5 becomes 0, 1500 stays 1500.
int NonNegative(int v) { return v < 0 ? 0 : v; }

}  // namespace

void ApplyMainSetting(MessageContext& ctx, std::string_view line) {
    std::string_view words[6];
    std::size_t n = SplitWords(line, words, 6);
    if (n == 0) return;
    std::string_view key = words[0];
    std::string_view value = n > 1 ? words[1] : std::string_view();
    GlobalSettings& g = Globals();

    if (EqualsNoCase(key, "THREADS")) {
        // At least one slot, or the poller could never start a worker.
        int v = ParseInt(value);
        ctx.threads = v < kMinThreads ? kMinThreads : v;
    } else if (EqualsNoCase(key, "WAITFORMAIL")) {
        g.waitForMail = NonNegative(ParseInt(value));
    } else if (EqualsNoCase(key, "WAITFORTHREADS")) {
        g.waitForThreads = NonNegative(ParseInt(value));
    } else if (EqualsNoCase(key, "WAITBETWEENTHREADS")) {
        g.waitBetweenThreads = NonNegative(ParseInt(value));
    } else if (EqualsNoCase(key, "AUTOREVIEW")) {
        // Only ON acts here; OFF or a missing value leaves the switch as an earlier line or read
        // set it.
        if (IsOn(value)) g.autoReview = 1;
    } else if (EqualsNoCase(key, "WINSOCKCLEANUP")) {
        if (IsOn(value)) g.winsockCleanup = 1;
    } else if (EqualsNoCase(key, "AVGUPDATE")) {
        // This switch starts as 1, so OFF has to be recognised as well; another word changes
        // nothing.
        if (IsOn(value)) g.avgUpdate = 1;
        else if (EqualsNoCase(value, "OFF")) g.avgUpdate = 0;
    } else if (EqualsNoCase(key, "AVGUPDATEFREQHRS")) {
        int hours = ParseInt(value);
        if (hours < kAvgUpdateMinHours) hours = kAvgUpdateMinHours;
        if (hours > kAvgUpdateMaxHours) hours = kAvgUpdateMaxHours;
        // Hours are stored as seconds, after the clamp: 24 gives 86400.
        g.avgUpdateInterval = hours * 3600;
    } else if (EqualsNoCase(key, "AVGUPDATESERVER")) {
        // Start-up only: the poller reads the text while every worker
        // re-reads this file.
        if (g.startupDone) return;
        g.avgUpdateServer = value;
    } else if (EqualsNoCase(key, "CONCATENATELOGS")) {
        if (IsOn(value)) ctx.concatLogs = 1;
    } else if (EqualsNoCase(key, "CONCATENATELOGSTHRESHOLD")) {
        // Stored unchecked; JoinTempLogs treats zero or less as 1.
        ctx.concatThreshold = ParseInt(value);
    } else if (EqualsNoCase(key, "KEEPINDIVIDUALLOGS")) {
        if (IsOn(value)) ctx.keepIndividualLogs = 1;
    } else if (EqualsNoCase(key, "BLKLST")) {
        if (IsOn(value)) ctx.blklst = 1;
    } else if (EqualsNoCase(key, "INVITEFIX")) {
        if (IsOn(value)) g.inviteFix = 1;
    } else if (EqualsNoCase(key, "POSTINIFIX")) {
        if (IsOn(value)) g.postiniFix = 1;
    } else if (EqualsNoCase(key, "BANCHARSET")) {
        // Each accepted line adds an entry, so without the start-up check every worker's re-read
        // would add the same names again.
        if (g.startupDone || value.empty()) return;
        // Names beyond kMaxBannedCharsets are dropped.
        if (g.bannedCharsetCount < kMaxBannedCharsets) g.bannedCharsets[g.bannedCharsetCount++] = value;
    } else if (EqualsNoCase(key, "HOMEREGION")) {
        if (g.startupDone) return;
        static const char* const kRegions[] = {"afrinic", "apnic", "ARIN", "LACNIC", "RIPE_NCC"};
        for (int i = 0; i < 5; ++i) {
            if (EqualsNoCase(value, kRegions[i])) {
                // Regions are numbered from 1 in table order: ARIN at index 2 gives 3, the
                // default.
                g.homeRegion = i + 1;
                return;
            }
        }
        LOG_JUNK(ctx, 20, "Specify home region not found. Set to default ARIN");
        g.homeRegion = 3;
    }
}

int ReadMainConfiguration(MessageContext& ctx) {
    std::string path = JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "Brellum.CFG");
    File f;
    // A failed open returns before any setting is touched.
    if (!f.Open(path, FileMode::ReadSettings)) return 0;
    LineReader reader(&f);
    char line[LineReader::kMaxLine + 1];
    while (reader.ReadLine(line, sizeof line) > 0) {
        NormalizeConfigLine(line);
        if (line[0]) ApplyMainSetting(ctx, line);
    }
    return 1;
}
