/*
 * Turns a language code into the texts of the tray menu, the application menu and the dialogs.
 * Tray texts come from one constant table, searched from the most exact match down to English.
 * Menu texts come from two builders that write templates with "{}": a Norwegian prefix picks one,
 * and labels then fills the names into that call's copy. The two paths share no data, so a
 * language added to the table leaves the menu texts as they were.
 */
#include "tray_i18n/tray_i18n.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <stdexcept>

#include "app_facts/package_info.h"
#include "settings/defaults.h"
#include "settings/store.h"

namespace tray_i18n {

namespace {

// Lower-cases UTF-8 text, letters outside ASCII included. The root locale keeps the result the
// same on every machine: under Turkish rules "ID" would become "ıd" with a dotless i and miss the
// row "id".
std::string lower_unicode(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Folds A to Z alone, which is enough because the table's keys are plain ASCII. Other bytes must
// match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// In the field order of TrayLabels: cancel, check_updates,
// copy_last_transcript, folder, new_meeting, no_folder, quit,
// secure_input_blocked, settings, stop_meeting.
std::map<std::string, TrayLabels> build_tray_label_table() {
    // The rows are filled by position and the ten fields are all strings, so two swapped texts
    // compile without complaint, and a text left off the end leaves stop_meeting empty. A new
    // field in TrayLabels needs its text at the same place in every row.
    return {
        {"ar", {"إلغاء", "التحقق من وجود تحديثات...", "نسخ آخر نص تم تفريغه", "مجلد", "اجتماع جديد", "بلا مجلد", "إنهاء", "⚠ الاختصارات محجوبة بواسطة Secure Input", "الإعدادات...", "إيقاف الاجتماع"}},
        {"bg", {"Отказ", "Проверка за актуализации...", "Копиране на последния транскрипт", "Папка", "Нова среща", "Без папка", "Изход", "⚠ Бързите клавиши са блокирани от Secure Input", "Настройки...", "Спри срещата"}},
        {"ca", {"Cancel·la", "Comprova si hi ha actualitzacions...", "Copia l'última transcripció", "Carpeta", "Reunió nova", "Sense carpeta", "Surt", "⚠ Dreceres blocades per l'entrada segura", "Configuració...", "Atura la reunió"}},
        {"cs", {"Zrušit", "Zkontrolovat aktualizace...", "Zkopírovat poslední přepis", "Složka", "Nová schůzka", "Bez složky", "Ukončit", "⚠ Zkratky blokuje Secure Input", "Nastavení...", "Zastavit schůzku"}},
        {"da", {"Annuller", "Tjek for opdateringer...", "Kopiér seneste transskription", "Mappe", "Nyt møde", "Ingen mappe", "Afslut", "⚠ Genveje blokeret af Secure Input", "Indstillinger...", "Stop møde"}},
        {"de", {"Abbrechen", "Nach Updates suchen...", "Letzte Transkription kopieren", "Ordner", "Neues Meeting", "Kein Ordner", "Beenden", "⚠ Tastenkürzel durch Secure Input blockiert", "Einstellungen...", "Meeting beenden"}},
        {"en", {"Cancel", "Check for Updates...", "Copy Last Transcript", "Folder", "New meeting", "No folder", "Quit", "⚠ Shortcuts blocked by Secure Input", "Settings...", "Stop meeting"}},
        {"es", {"Cancelar", "Buscar actualizaciones...", "Copiar la última transcripción", "Carpeta", "Nueva reunión", "Sin carpeta", "Salir", "⚠ Atajos bloqueados por Secure Input", "Configuración...", "Detener reunión"}},
        {"fr", {"Annuler", "Rechercher des mises à jour...", "Copier la dernière transcription", "Dossier", "Nouvelle réunion", "Aucun dossier", "Quitter", "⚠ Raccourcis bloqués par Secure Input", "Paramètres...", "Arrêter la réunion"}},
        {"he", {"ביטול", "בדוק עדכונים...", "העתק את התמלול האחרון", "תיקייה", "פגישה חדשה", "ללא תיקייה", "יציאה", "⚠ קיצורי המקשים חסומים על ידי Secure Input", "הגדרות...", "עצור פגישה"}},
        {"hi", {"रद्द करें", "अपडेट जांचें...", "पिछला ट्रांसक्रिप्ट कॉपी करें", "फ़ोल्डर", "नई मीटिंग", "कोई फ़ोल्डर नहीं", "बाहर निकलें", "⚠ Secure Input ने शॉर्टकट ब्लॉक किए हैं", "सेटिंग...", "मीटिंग रोकें"}},
        {"id", {"Batal", "Periksa Pembaruan...", "Salin Transkripsi Terakhir", "Folder", "Rapat baru", "Tanpa folder", "Keluar", "⚠ Pintasan diblokir oleh Secure Input", "Pengaturan...", "Hentikan rapat"}},
        {"it", {"Annulla", "Verifica aggiornamenti...", "Copia l'ultima trascrizione", "Cartella", "Nuova riunione", "Nessuna cartella", "Esci", "⚠ Scorciatoie bloccate da Secure Input", "Impostazioni...", "Interrompi riunione"}},
        {"ja", {"キャンセル", "アップデートを確認…", "最新の文字起こしをコピー", "フォルダ", "新しい会議", "フォルダなし", "終了", "⚠ Secure Input でショートカットがブロック中", "設定…", "会議を停止"}},
        {"ko", {"취소", "업데이트 확인...", "마지막 녹음 내용 복사", "폴더", "새 회의", "폴더 없음", "종료", "⚠ Secure Input으로 단축키가 차단됨", "설정...", "회의 중지"}},
        {"nb", {"Avbryt", "Se etter oppdateringer …", "Kopier siste tekst", "Mappe", "Nytt møte", "Ingen mappe", "Avslutt", "⚠ Sikker inntasting blokkerer snarveiene", "Innstillinger …", "Stopp møte"}},
        {"ne", {"रद्द गर्नुहोस्", "अपडेटहरू जाँच गर्नुहोस्...", "पछिल्लो ट्रान्सक्रिप्ट कपी गर्नुहोस्", "फोल्डर", "नयाँ बैठक", "फोल्डर छैन", "बाहिर निस्कनुहोस्", "⚠ Secure Input ले सर्टकटहरू रोकेको छ", "सेटिङहरू...", "बैठक रोक्नुहोस्"}},
        {"nl", {"Annuleren", "Controleren op updates...", "Laatste transcriptie kopiëren", "Map", "Nieuwe vergadering", "Geen map", "Afsluiten", "⚠ Sneltoetsen geblokkeerd door Secure Input", "Instellingen...", "Vergadering stoppen"}},
        {"pl", {"Anuluj", "Sprawdź aktualizacje...", "Kopiuj ostatnią transkrypcję", "Folder", "Nowe spotkanie", "Bez folderu", "Zamknij", "⚠ Skróty zablokowane przez Secure Input", "Ustawienia...", "Zatrzymaj spotkanie"}},
        {"pt", {"Cancelar", "Verificar Atualizações...", "Copiar última transcrição", "Pasta", "Nova reunião", "Sem pasta", "Sair", "⚠ Atalhos bloqueados pelo Secure Input", "Configurações...", "Parar reunião"}},
        {"ru", {"Отмена", "Проверить обновления...", "Скопировать последнюю транскрипцию", "Папка", "Новая встреча", "Без папки", "Выход", "⚠ Сочетания клавиш заблокированы Secure Input", "Настройки...", "Остановить встречу"}},
        {"sv", {"Avbryt", "Sök efter uppdateringar...", "Kopiera senaste transkriptionen", "Mapp", "Nytt möte", "Ingen mapp", "Avsluta", "⚠ Kortkommandon blockeras av Secure Input", "Inställningar...", "Stoppa möte"}},
        {"tr", {"İptal", "Güncellemeleri Kontrol Et...", "Son Transkripti Kopyala", "Klasör", "Yeni toplantı", "Klasör yok", "Çıkış", "⚠ Kısayollar Secure Input tarafından engelleniyor", "Ayarlar...", "Toplantıyı durdur"}},
        {"uk", {"Скасувати", "Перевірити оновлення...", "Скопіювати останню транскрипцію", "Тека", "Нова зустріч", "Без теки", "Вийти", "⚠ Комбінації клавіш заблоковано Secure Input", "Налаштування...", "Зупинити зустріч"}},
        {"vi", {"Hủy", "Kiểm tra cập nhật...", "Sao chép bản chép lời mới nhất", "Thư mục", "Cuộc họp mới", "Không có thư mục", "Thoát", "⚠ Phím tắt bị Secure Input chặn", "Cài đặt...", "Dừng cuộc họp"}},
        {"zh", {"取消", "检查更新...", "复制最新转录", "文件夹", "新会议", "无文件夹", "退出", "⚠ 快捷键被 Secure Input 阻止", "设置...", "停止会议"}},
        {"zh-TW", {"取消", "檢查更新...", "複製最新轉錄", "資料夾", "新會議", "無資料夾", "結束", "⚠ 快捷鍵被 Secure Input 阻擋", "設定...", "停止會議"}},
    };
}

// Texts with "{}" are templates. labels fills this set and the Norwegian one with the same calls,
// so a field must hold the same number of placeholders, with the same meaning, in both.
MenuLabels english() {
    MenuLabels m;
    m.open_app = "Open {}";
    m.meetings = "Meetings";
    m.show_meeting = "Show the meeting";
    m.restart_to_update = "Restart to Update";
    m.about = "About {}";
    m.about_comments = "Speech to text";
    m.about_close = "_Close";
    m.hide = "Hide {}";
    m.quit = "Quit {}";
    // Both placeholders stand for the program that holds Secure Input, not for the product.
    m.secure_input_body_for_app = "{} turned on Secure Input, so the shortcut does not work. Close the password field or quit {}, and it works again.";
    m.contact = "Contact";
    m.help = "Help";
    m.status = "Status";
    m.help_menu = "Help";
    m.settings = "Settings…";
    m.services = "Services";
    m.hide_others = "Hide Others";
    m.show_all = "Show All";
    m.edit = "Edit";
    m.undo = "Undo";
    m.redo = "Redo";
    m.cut = "Cut";
    m.copy = "Copy";
    m.paste = "Paste";
    m.select_all = "Select All";
    m.view = "View";
    m.zoom_in = "Zoom In";
    m.zoom_out = "Zoom Out";
    m.actual_size = "Actual Size";
    m.window = "Window";
    m.minimize = "Minimize";
    m.zoom = "Maximize";
    m.close_window = "Close Window";
    m.quit_meeting_question = "A meeting is recording. Stop it and quit?";
    m.stop_and_quit = "Stop and Quit";
    m.restart_meeting_question = "A meeting is recording. Stop it and restart?";
    m.stop_and_restart = "Stop and Restart";
    m.cancel = "Cancel";
    m.secure_input_title = "Secure Input is on";
    m.secure_input_body = "A password field turned on Secure Input, so the shortcut does not work. Close the password field, and it works again.";
    return m;
}

// Sets the same fields as english(). Nothing falls back from one set to the other, so a field set
// only there would be an empty text for Norwegian users.
MenuLabels norwegian() {
    MenuLabels m;
    m.open_app = "Åpne {}";
    m.meetings = "Møter";
    m.show_meeting = "Vis møtet";
    m.restart_to_update = "Start på nytt for å oppdatere";
    m.about = "Om {}";
    m.about_comments = "Tale til tekst";
    m.about_close = "_Lukk";
    m.hide = "Skjul {}";
    m.quit = "Avslutt {}";
    m.secure_input_body_for_app = "{} har slått på sikker tastaturinntasting, og da virker ikke snarveien. Lukk passordfeltet eller avslutt {}, så virker den igjen.";
    m.contact = "Kontakt";
    m.help = "Hjelp";
    m.status = "Status";
    m.help_menu = "Hjelp";
    m.settings = "Innstillinger …";
    m.services = "Tjenester";
    m.hide_others = "Skjul andre";
    m.show_all = "Vis alle";
    m.edit = "Rediger";
    m.undo = "Angre";
    m.redo = "Gjør om";
    m.cut = "Klipp ut";
    m.copy = "Kopier";
    m.paste = "Lim inn";
    m.select_all = "Merk alt";
    m.view = "Vis";
    m.zoom_in = "Zoom inn";
    m.zoom_out = "Zoom ut";
    m.actual_size = "Faktisk størrelse";
    m.window = "Vindu";
    m.minimize = "Minimer";
    m.zoom = "Maksimer";
    m.close_window = "Lukk vindu";
    m.quit_meeting_question = "Et møte blir tatt opp. Vil du stoppe det og avslutte?";
    m.stop_and_quit = "Stopp og avslutt";
    m.restart_meeting_question = "Et møte blir tatt opp. Vil du stoppe det og starte på nytt?";
    m.stop_and_restart = "Stopp og start på nytt";
    m.cancel = "Avbryt";
    m.secure_input_title = "Sikker tastaturinntasting er på";
    m.secure_input_body = "Et passordfelt har slått på sikker tastaturinntasting, og da virker ikke snarveien. Lukk passordfeltet, så virker den igjen.";
    return m;
}

}  // namespace

// Walks the template once and appends to a separate string, so a "{}" inside an argument is copied
// as plain text: "Om {}" with "A{}B" gives "Om A{}B".
std::string fill(std::string_view t, std::initializer_list<std::string_view> args) {
    std::string out;
    auto next = args.begin();
    size_t i = 0;
    while (i < t.size()) {
        if (t.compare(i, 2, "{}") == 0) {
            // A placeholder with no argument left vanishes: "{} and {}" with only "A" gives "A and
            // ". Arguments beyond the last placeholder are ignored.
            if (next != args.end()) out += *next++;
            i += 2;
        } else {
            out += t[i++];
        }
    }
    return out;
}

const std::map<std::string, TrayLabels>& tray_label_table() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the map is const afterwards, so readers need no lock.
    static const std::map<std::string, TrayLabels> table = build_tray_label_table();
    return table;
}

// With "pt_BR" the code becomes "pt-br", which is no key; if the script helper gives nothing for
// it, the primary part "pt" is looked up and found. A code whose primary part has no row either
// ends at English.
TrayLabels tray_labels(const std::optional<std::string>& code) {
    const auto& table = tray_label_table();
    std::string normal = lower_unicode(code.value_or("en"));
    // Accepts the underscore form of locale names, since the keys and the split below know only
    // the dash.
    for (auto& c : normal)
        if (c == '_') c = '-';
    const std::string primary = normal.substr(0, normal.find('-'));
    // A scan instead of find, because normal is in lower case and the key "zh-TW" is not:
    // find("zh-tw") would miss it.
    for (const auto& [key, value] : table)
        if (equal_ignoring_ascii_case(key, normal)) return value;
    std::string second;
    // Chinese codes go by script first, because the primary part "zh" would give the Simplified
    // texts to readers of Traditional. The table has one Traditional row, so the Hong Kong script
    // shares the Taiwan texts. No answer from the helper counts as AsTranscribed, which leads on
    // to the primary part.
    switch (settings::chinese_script_for_locale(normal).value_or(settings::ChineseScript::AsTranscribed)) {
        case settings::ChineseScript::TraditionalTw:
        case settings::ChineseScript::TraditionalHk: second = "zh-TW"; break;
        case settings::ChineseScript::Simplified: second = "zh"; break;
        case settings::ChineseScript::AsTranscribed: second = primary.empty() ? "en" : primary; break;
    }
    if (auto it = table.find(second); it != table.end()) return it->second;
    auto en = table.find("en");
    // Cannot happen with the table above; it guards the last resort against the row "en" being
    // removed.
    if (en == table.end()) throw std::logic_error("English translations must exist");
    return en->second;
}

// Looks at the first two characters alone, so "nb-NO", "NN" and "nob" all count. A shorter code is
// taken as it is by substr and matches nothing.
bool is_norwegian(std::string_view code) {
    std::string lower(code.substr(0, 2));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "nb" || lower == "no" || lower == "nn";
}

// Works on a fresh set from the builder, so filling it leaves no trace for the next call. Each
// field with a placeholder needs its own fill line here, or users would see the bare "{}".
MenuLabels labels(std::string_view code, std::string_view product, const std::optional<std::string>& holder) {
    MenuLabels m = is_norwegian(code) ? norwegian() : english();
    const std::string name = holder.value_or("");
    m.open_app = fill(m.open_app, {product});
    m.about = fill(m.about, {product});
    m.hide = fill(m.hide, {product});
    m.quit = fill(m.quit, {product});
    m.secure_input_body_for_app = fill(m.secure_input_body_for_app, {name, name});
    return m;
}

// Passes no holder, so secure_input_body_for_app comes back with nothing where the name belongs; a
// caller that knows the holder calls labels itself.
MenuLabels labels_for_settings(platform::shell::Shell& shell) {
    return labels(app::settings_or_default(shell).app_language, app::package_info(shell).product_name);
}

}  // namespace tray_i18n
