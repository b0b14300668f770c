// Writes the command catalogue for the page and its tooling: the catalogue
// and the type registry as JSON, and the page's typed command bindings
// generated from them (a module with one function per command and a
// declaration file with a type per named type).
//
//   vokra_catalogue_export <catalogue.json> <commands.js> <commands.d.ts>
#include <iostream>

#include "../../tools/gen/gen_files.h"
#include "commands/bindings.h"
#include "commands/catalogue.h"

int main(int argc, char** argv) try {
    if (argc != 4) {
        std::cerr << "usage: vokra_catalogue_export <catalogue.json> <commands.js> <commands.d.ts>\n";
        return 2;
    }
    command_frame::TypeRegistry registry;
    const auto commands = commands::command_catalogue(registry);
    gen::write_if_changed(argv[1], commands::catalogue_json(commands, registry, true).dump(2) + "\n");
    gen::write_if_changed(argv[2], commands::bindings_module(commands));
    gen::write_if_changed(argv[3], commands::bindings_declarations(commands, registry));
    return 0;
} catch (const std::exception& e) {
    std::cerr << "vokra_catalogue_export: " << e.what() << "\n";
    return 1;
}
