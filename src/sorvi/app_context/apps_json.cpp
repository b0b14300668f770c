// The built-in application table. The `annet` row carries the program's own
// bundle identifier and that of its development build.
#include "sorvi/app_context/app_kind.h"

namespace sorvi::app_context {

// Supplies the built-in application table as one JSON text compiled into the program. Each kind
// has a row with three lists: full macOS bundle identifiers, identifier prefixes and Windows
// executable names. The trailing dot in "com.jetbrains." keeps that prefix to whole identifier
// segments. "com.google.Chrome" must stay a full identifier: it stands under `annet`, while a
// longer identifier beginning with it stands under `jobbchat`. JSON has no comment syntax, so a
// remark inside the text needs a key of its own, like "comment". The include is needed for
// linkage, since a namespace-scope const is internal unless its extern declaration comes first.
const std::string_view kAppsJson = R"json({
  "comment": "Application kinds by macOS bundle identifier, bundle identifier prefix and Windows executable name.",
  "version": 1,
  "kinds": {
    "ki_og_terminal": {
      "mac": [
        "com.anthropic.claudefordesktop", "com.openai.chat", "com.openai.codex", "com.google.GeminiMacOS",
        "com.stablyai.orca", "com.apple.Terminal", "com.googlecode.iterm2", "com.mitchellh.ghostty",
        "dev.warp.Warp-Stable", "dev.warp.Warp-Preview", "net.kovidgoyal.kitty", "co.zeit.hyper", "org.tabby",
        "com.raphaelamorim.rio", "org.alacritty", "com.github.wez.wezterm", "com.microsoft.VSCode",
        "com.microsoft.VSCodeInsiders", "com.todesktop.230313mzl4w4u92", "com.exafunction.windsurf", "dev.zed.Zed",
        "dev.zed.Zed-Preview", "com.apple.dt.Xcode", "com.sublimetext.4"
      ],
      "mac_prefix": ["com.jetbrains."],
      "windows": [
        "claude.exe", "chatgpt.exe", "codex.exe", "orca.exe", "windowsterminal.exe", "wt.exe", "cmd.exe",
        "powershell.exe", "pwsh.exe", "wsl.exe", "mintty.exe", "alacritty.exe", "wezterm-gui.exe", "code.exe",
        "code - insiders.exe", "cursor.exe", "windsurf.exe", "zed.exe", "sublime_text.exe", "idea64.exe",
        "pycharm64.exe", "rider64.exe", "webstorm64.exe", "goland64.exe", "devenv.exe"
      ]
    },
    "epost": {
      "mac": [
        "com.apple.mail", "com.microsoft.Outlook", "com.readdle.smartemail-Mac", "com.readdle.SparkDesktop",
        "it.bloop.airmail2", "com.superhuman.electron", "org.mozilla.thunderbird", "com.freron.MailMate",
        "com.mimestream.Mimestream"
      ],
      "mac_prefix": [],
      "windows": ["outlook.exe", "olk.exe", "hxoutlook.exe", "thunderbird.exe", "spark.exe", "superhuman.exe", "emclient.exe"]
    },
    "meldinger": {
      "mac": [
        "com.apple.MobileSMS", "com.facebook.archon", "com.facebook.archon.developerID", "net.whatsapp.WhatsApp",
        "desktop.WhatsApp", "ru.keepcoder.Telegram", "org.telegram.desktop", "org.whispersystems.signal-desktop",
        "com.hnc.Discord", "com.snap.Snapchat"
      ],
      "mac_prefix": [],
      "windows": ["whatsapp.exe", "whatsapp.root.exe", "messenger.exe", "telegram.exe", "signal.exe", "discord.exe", "snapchat.exe"]
    },
    "jobbchat": {
      "mac": [
        "com.tinyspeck.slackmacgap", "com.microsoft.teams2", "com.microsoft.teams",
        "com.google.Chrome.app.mdpkiolbdkhdjpekfbkbmhigcaggjagi", "Mattermost.Desktop", "com.cisco.webexteams"
      ],
      "mac_prefix": [],
      "windows": ["slack.exe", "ms-teams.exe", "teams.exe", "mattermost.exe", "webexteams.exe"]
    },
    "dokument": {
      "mac": [
        "com.microsoft.Word", "com.apple.iWork.Pages", "com.apple.Notes", "com.apple.TextEdit", "notion.id",
        "md.obsidian", "com.microsoft.onenote.mac", "net.shinyfrog.bear", "com.lukilabs.lukiapp", "com.apple.freeform",
        "com.apple.journal", "com.apple.Stickies"
      ],
      "mac_prefix": [],
      "windows": ["winword.exe", "onenote.exe", "notion.exe", "obsidian.exe", "notepad.exe", "wordpad.exe"]
    },
    "annet": {
      "mac": [
        "com.apple.Safari", "com.google.Chrome", "org.mozilla.firefox", "com.microsoft.edgemac",
        "company.thebrowser.Browser", "com.brave.Browser", "com.operasoftware.Opera", "com.vivaldi.Vivaldi",
        "no.vokra.app", "no.vokra.app.dev"
      ],
      "mac_prefix": [],
      "windows": ["chrome.exe", "msedge.exe", "firefox.exe", "brave.exe", "opera.exe", "vivaldi.exe", "applicationframehost.exe", "vokra.exe", "orvik.exe"]
    }
  }
}
)json";

}  // namespace sorvi::app_context
