#include "service/diagnostics.h"

#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "text/format.h"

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
    std::string text = FormatString("%-40s%s\n", "DNS Server", g.dnsServer.c_str());
    text.push_back('\n');
    text += "Product Details\n\n";
    text += FormatString("     %-35s%s\n", "JunkMail", onOff(ctx.enabledFilters & kFilterJunkMail));
    text += FormatString("     %-35s%s\n", "Zelvra", onOff(ctx.enabledFilters & kFilterVirus));
    text += FormatString("     %-35s%s\n\n", "Hijack", onOff(ctx.enabledFilters & kFilterHijack));
    text += FormatString("     %-35s%s\n", "SNF", onOff(g.snfStarted.load() != 0));
    text += FormatString("     %-35s%s\n", "AVG", onOff(g.avgReady.load() != 0));
    text += FormatString("     %-35s%s\n\n", "CommTouch", onOff(false));
    text.push_back('\n');
    AppendDiagnostics(text);
}
