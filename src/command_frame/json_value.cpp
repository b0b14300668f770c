// Any JSON value, for the page's typed bindings: an untagged enumeration
// that refers to itself for arrays and objects.
#include "command_frame/type_expressions.h"

namespace command_frame {

command_frame::TypeDescription describe_json_value(command_frame::TypeRegistry& r) {
    using namespace command_frame;
    return register_named_type(r, "JsonValue", "", [](TypeRegistry& reg) {
        auto one = [](TypeDescription t) { return std::vector<FieldDescription>{field("", std::move(t))}; };
        auto variant = [](std::string name, std::vector<FieldDescription> fields) {
            const bool unnamed = !fields.empty();
            return VariantDescription{std::move(name), "", std::nullopt, false, std::move(fields), unnamed};
        };
        TypeDescription number = enum_of("Number", {variant("Float", one(primitive(Primitive::f64))),
                                                    variant("Int", one(primitive(Primitive::i64))),
                                                    variant("UInt", one(primitive(Primitive::u64)))});
        std::get<EnumType>(number.kind).repr = EnumRepr::untagged;
        TypeDescription self = describe_json_value(reg);
        TypeDescription e = enum_of("JsonValue", {variant("Null", {}), variant("Bool", one(primitive(Primitive::bool_))),
                                                  variant("Number", one(std::move(number))),
                                                  variant("String", one(primitive(Primitive::string))),
                                                  variant("Array", one(list_of(self))),
                                                  variant("Object", one(map_of(primitive(Primitive::string), self)))});
        std::get<EnumType>(e.kind).repr = EnumRepr::untagged;
        return e;
    });
}

}  // namespace command_frame
