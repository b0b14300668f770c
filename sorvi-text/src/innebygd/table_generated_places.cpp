// Built-in vocabulary: Norwegian municipalities, counties and towns (kind Place).
#include <string_view>

namespace sorvi_text::innebygd {

// Rows are a name, a tab and a rule code, the shape load_table reads; its '#' lines and the empty
// line after the last newline are skipped there. With code k, as in Bryne, the entry gets the
// PLACE_CONTEXT words as its rule. Names of several words, such as Mo i Rana, end up among the
// phrases. The extern on the definition matters: a namespace-scope const is otherwise local to its
// own translation unit.
extern const std::string_view GENERATED_PLACE_TABLE = R"tbl(# Norwegian municipalities, counties and towns, alphabetical, one name a row.
# k: only after a place word (the name is also an ordinary word).
Agdenes	a
Agder	a
Alta	a
Arendal	a
Asker	a
Bamble	a
Bergen	a
Bodø	a
Brevik	a
Bryne	k
Bærum	a
Bø	k
Drammen	a
Drangedal	a
Eide	k
Fauske	k
Finnmark	a
Flora	k
Flå	k
Fredrikstad	a
Gjøvik	a
Grimstad	a
Grue	k
Gulset	a
Halden	a
Hamar	k
Hammerfest	a
Harstad	a
Haugesund	a
Herøya	a
Hol	k
Hole	k
Holmestrand	a
Horten	a
Hov	k
Hå	k
Innlandet	a
Jessheim	a
Klepp	k
Kløfta	k
Kongsberg	a
Kragerø	a
Kristiansand	a
Kristiansund	a
Kvam	k
Lakselv	k
Langesund	a
Larvik	a
Lier	k
Lillehammer	a
Lillestrøm	a
Lom	k
Lunde	k
Mo i Rana	a
Molde	a
Moss	k
Møre	a
Narvik	a
Nes	k
Nordland	a
Nordre Follo	a
Notodden	a
Nøtterøy	a
Os	k
Osen	k
Oslo	a
Porsgrunn	a
Rogaland	a
Rosse	k
Råde	k
Sande	k
Sandefjord	a
Sandnes	a
Sarpsborg	a
Selje	k
Seljord	a
Skien	a
Sogn og Fjordane	a
Stange	k
Stathelle	a
Stavanger	a
Steinkjer	a
Stokke	k
Telemark	a
Tjøme	a
Troms	a
Tromsø	a
Trondheim	a
Trøndelag	a
Tønsberg	a
Ulefoss	a
Valen	k
Valle	k
Vang	k
Vestfold	a
Vestland	a
Vik	k
Viken	a
Ål	k
Ålesund	a
Åmot	k
Ås	k
Øystre Slidre	a
)tbl";

}  // namespace sorvi_text::innebygd
