/*
 * Builds the plain-text diagnostics report piece by piece. The head is written first and replaces
 * what an earlier start left; the product details and single texts are appended behind it, so the
 * head has to come before them. Each writing call opens the file anew and keeps no handle for the
 * next one. When the file cannot be opened, the text is dropped without a message.
 */
#include "service/diagnostics.h"

#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "platform/locks.h"
#include "text/format.h"
#include "text/text.h"

std::string DiagnosticsPath() {
    return JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "diags.txt");
}

void WriteDiagnosticsHead() {
    std::string text = FormatString("Brellum %s Diagnostics\n", VersionText());
    text += FormatString("Compilation Platform: %s\n", kMailServerName);
    text += FormatString("%-40s%s\n", "Host Name", Globals().hostName.c_str());
    File f;
    if (f.Open(DiagnosticsPath(), FileMode::Write)) f.Write(text);
}

void AppendDiagnostics(std::string_view text) {
    File f;
    if (f.Open(DiagnosticsPath(), FileMode::Append)) f.Write(text);
}

void AppendProductDetails(MessageContext& ctx) {
    GlobalSettings& g = Globals();
    auto onOff = [](bool on) { return on ? "ON" : "OFF"; };
    std::string text;
    {
        GlobalLockHolder lock;  // the daisy-chain text is rewritten by every worker
        text = FormatString("%-40s%s\n", "Daisy Chain", g.daisyChain.c_str());
    }
    text += FormatString("%-40s%s\n\n", "DNS Server", g.dnsServer.c_str());
    text += "Product Details\n\n";
    // The mask leaves the bit's own value, 1, 2 or 4, and the bool parameter turns a non-zero
    // value into ON.
    text += FormatString("     %-35s%s\n", "JunkMail", onOff(ctx.enabledFilters & kFilterJunkMail));
    text += FormatString("     %-35s%s\n", "Zelvra", onOff(ctx.enabledFilters & kFilterVirus));
    text += FormatString("     %-35s%s\n\n", "Hijack", onOff(ctx.enabledFilters & kFilterHijack));
    text += FormatString("     %-35s%s\n", "SNF", onOff(g.snfStarted.load() != 0));
    text += FormatString("     %-35s%s\n", "AVG", onOff(g.avgReady.load() != 0));
    text += FormatString("     %-35s%s\n\n", "CommTouch", onOff(false));
    text += FormatString("%-40s%d\n\n", "Tests Defined", ctx.testCount);
    // Both bounds are checked, so a testCount larger than the vector does not read past its end.
    for (int i = 0; i < ctx.testCount && i < static_cast<int>(ctx.tests.size()); ++i)
        text += FormatString("     %-35s%s\n", ctx.tests[i].name.c_str(), ToUpper(ctx.tests[i].testType.view()).c_str());
    text.push_back('\n');
    AppendDiagnostics(text);
}
