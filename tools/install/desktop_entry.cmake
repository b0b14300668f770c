# Run by `cmake --install`: writes the install folder's desktop entry, which a
# user copies or links into ~/.local/share/applications, and its alias under
# the program's identifier alone (no.vokra.desktop), hidden from menus: a name
# that ends in ".desktop" is a desktop id as it stands to GLib and gtk-launch,
# so `gtk-launch no.vokra.desktop` finds the alias. The entry names the name
# of the program's windows (their X11 instance, their Wayland app id), which
# matches them to it; the alias names none, so it never takes a window from
# the entry. Every launcher runs
# its Exec line as it stands (none of them reliably says where the entry
# lies), so the line names the launcher by its absolute path in the folder
# installed to, and Icon the folder's picture. The program writes the same
# text (sorvi/flytt, desktop_entry) when it finds the folder somewhere else.
set(_root "${CMAKE_INSTALL_PREFIX}")

# A string value by the Desktop Entry rules: \, newline and tab escaped.
function(_entry_value out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# One Exec argument: in double quotes (with ", `, $ and \ escaped) when it
# holds a reserved character, % doubled always; then a string value.
function(_exec_argument out arg)
  set(_quote FALSE)
  if(arg STREQUAL "" OR arg MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
    set(_quote TRUE)
  endif()
  string(REPLACE "%" "%%" arg "${arg}")
  if(_quote)
    string(REPLACE "\\" "\\\\" arg "${arg}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(REPLACE "`" "\\`" arg "${arg}")
    string(REPLACE "$" "\\$" arg "${arg}")
    set(arg "\"${arg}\"")
  endif()
  _entry_value(arg "${arg}")
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()

_exec_argument(VOKRA_ENTRY_EXEC "${_root}/bin/vokra")
_entry_value(VOKRA_ENTRY_ICON "${_root}/resources/vokra.png")
# One of the two files: `name` in the install folder, with `role`'s line.
function(_write_entry name role)
  set(VOKRA_ENTRY_ROLE "${role}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/no.vokra.desktop.desktop.in" "$ENV{DESTDIR}${_root}/${name}" @ONLY)
  message(STATUS "Installing: $ENV{DESTDIR}${_root}/${name}")
endfunction()
_write_entry(no.vokra.desktop.desktop "StartupWMClass=vokra")
_write_entry(no.vokra.desktop "NoDisplay=true")
