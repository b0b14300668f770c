// Built-in vocabulary: programs, services and brands (kind Product).
#include <string_view>

namespace sorvi_text::innebygd {

// The extern matters: a const at namespace scope has internal linkage by default, so without it
// other source files could not link to the table. The view points into a string literal, which
// lives for the whole program and needs no owner. Columns are split by real tab characters, so an
// editor that turns tabs into spaces would break the rows. The third column is left out, tab
// included, when there is no other spoken form. "ClickUp" lists "click up" because dictation may
// split the name. Inside the raw string, quotes and backslashes need no escaping.
extern const std::string_view BRAND_TABLE = R"tbl(# Programs, services and brands said at work.
# written form<TAB>rule<TAB>other spoken forms (comma-separated)
# rules: a always, k after a context word, k:w1,w2 after one of the listed words, v not after a verb lead
Teams	k:på,over,via,gjennom
Microsoft Teams	a
Zoom	k:på,over,via,i
Slack	k:på,i,via,over
Loom	a
Notion	a
Obsidian	a
Miro	a
Mural	k:i,via
Trello	a
Asana	k
Jira	a
Confluence	a
Monday	k
ClickUp	a	click up
Basecamp	a
Todoist	a
Evernote	a
OneNote	a	one note
Planner	k
Webex	a
Whereby	a
Skype	a
Google Meet	a
Calendly	a
Doodle	k
Mentimeter	a
Kahoot	a
Slido	a
Padlet	a
Spond	a
Discord	a
Messenger	k
Word	k:via,fra
Microsoft Word	a
Keynote	k:i,via
Google Docs	a	google dokumenter
Google Drive	a
Google Sheets	a
Google Maps	a
Google Analytics	a
Google Ads	a
Google Translate	a
Google Forms	a
Google Workspace	a
Microsoft 365	a
Office 365	a
iCloud	a	i cloud
Hotmail	a
Proton	k:via
Dropbox	a	drop box
Box	k:via
WeTransfer	a	we transfer
Acrobat	a
Adobe	a
Photoshop	a	photo shop
Illustrator	k:i,via
InDesign	a	in design
Lightroom	a	light room
Premiere	k:i
Final Cut	a
CapCut	a	cap cut
Descript	a
Figma	a
Canva	a
Framer	a
Webflow	a	web flow
WordPress	a	word press
Wix	a
Squarespace	a	square space
Shopify	a
WooCommerce	a	woo commerce
Mailchimp	a	mail chimp
Klaviyo	a
MailerLite	a	mailer lite
Brevo	a
Typeform	a	type form
Jotform	a
Tally	k
Grammarly	a
DeepL	a	deep l
Superhuman	k
HubSpot	a	hub spot
Pipedrive	a	pipe drive
Salesforce	a	sales force
SuperOffice	a	super office
Upsales	a
Zoho	a
Zendesk	a
Freshdesk	a
Intercom	k
Trustpilot	a	trust pilot
Semrush	a
Ahrefs	a
Hotjar	a
Search Console	a
Meta	k:på,via,hos,fra,til,med,gjennom
Meta Ads	a
Business Suite	a
Fiken	k:i,på,via,fra,til,gjennom,bruker,bruke,brukte,brukt
Conta	a
Xledger	a	x ledger
24SevenOffice	a	twenty four seven office
Uni Micro	a
Unimicro	a
Visma eAccounting	a
Visma Lønn	a
Mamut	a
Navision	a
Business Central	a
SAP	k:i,via
Oracle	a
Workday	k
Unit4	a
Simployer	a
Planday	a	plan day
Tamigo	a
Quinyx	a
Tidsbanken	a
Duett	a
Cordel	a
Smartdok	a	smart dok
Boligmappa	a
Mercell	a
Doffin	a
Altinn	a
Brønnøysundregistrene	a
Enhetsregisteret	a
Proff	k:via,på,i
Kartverket	a
Husbanken	a
Lånekassen	a
Helsenorge	a	helse norge
Digipost	a
MinID	a	min id
ID-porten	a
Buypass	a
Feide	a
Innovasjon Norge	a
Enova	a
Datatilsynet	a
Arbeidstilsynet	a
Mattilsynet	a
Statens vegvesen	a
SSB	a
NAV	k:på,i,til,fra,hos,med,via,mot,gjennom,overfor
Vipps	v
Google	v
Klarna	a
PayPal	a	pay pal
MobilePay	a	mobile pay
Revolut	a
Stripe	k:via,gjennom,i
Zettle	a
iZettle	a
SumUp	a	sum up
Nets	k
Dintero	a
DNB	a
Nordea	a
Handelsbanken	a
Danske Bank	a
SpareBank 1	a
Sbanken	a	s-banken
Storebrand	a
Fremtind	a
KLP	a
OBOS	a
Tryg	a
Nordnet	a
Tibber	a
Fjordkraft	a
Elvia	a
Hafslund	a
Statkraft	a
Equinor	a
Telenor	a
Telia	a
Talkmore	a	talk more
OneCall	a	one call
Chili Mobil	a
Altibox	a
OpenAI	a	open ai
Anthropic	a
Claude	a
Claude Code	a
Perplexity	a
Midjourney	a	mid journey
Grok	a
DeepSeek	a	deep seek
Mistral	a
Llama	k:via
Cursor	k:i,via
Replit	a
Lovable	k
Zapier	a
n8n	a
Make	k:via
Airtable	a	air table
Supabase	a	supa base
Firebase	a	fire base
Vercel	a	versel
Netlify	a
Heroku	a
Cloudflare	a	cloud flare
AWS	a
Azure	a
GitHub	a	git hub
GitLab	a	git lab
Bitbucket	a
Docker	a
Kubernetes	a
Python	a
JavaScript	a	java script
TypeScript	a	type script
Postman	k
Twilio	a
Telnyx	a
ElevenLabs	a	eleven labs
Synthesia	a
HeyGen	a	hey gen
Suno	a
Runway	k
Gamma	k:i,via,med
Prezi	a
Rizar Flow	a
Vokra	a
Raycast	a
Alfred	k
1Password	a	one password
Bitwarden	a
LastPass	a	last pass
Okta	k
Mac	a
iMac	a
AirPods	a	air pods
Apple	a
Apple Watch	a
Apple Music	a
Apple Pay	a
Siri	a
Safari	k:i,via
Firefox	a
Windows	a
Linux	a
macOS	a	mac os
iOS	a
Samsung	a
Huawei	a
Xiaomi	a
Sony	a
Lenovo	a
Dell	a
Asus	a
Acer	a
Logitech	a
Bose	a
Tesla	a
Volvo	a
Toyota	a
Volkswagen	a
BMW	a
Audi	a
Polestar	a
Hyundai	a
Nissan	a
reMarkable	a
IKEA	a
Elkjøp	a
Clas Ohlson	a
Biltema	a
Europris	a
Kiwi	k:på,hos,fra,til,i
Rema 1000	a	rema tusen
Rema	k:på,hos,fra,til,i
Coop	a
Bunnpris	a
Oda	k:på,hos,fra,via
Foodora	a
Wolt	a
Uber	a
Amazon	a
Temu	a
Shein	a
AliExpress	a	ali express
Zalando	a
Proshop	a
Netonnet	a	net on net
Prisjakt	a
Tise	a
Etsy	a
eBay	a
Vinmonopolet	a
Narvesen	a
7-Eleven	a	seven eleven
Circle K	a
Esso	a
Shell	k
Uno-X	a
Starbucks	a
Espresso House	a
Kaffebrenneriet	a
McDonald's	a	mcdonalds
Burger King	a
Peppes Pizza	a
Byggmakker	a
Maxbo	a
Optimera	a
Mestergruppen	a
XL-Bygg	a	xl bygg
Ahlsell	a
Onninen	a
Brødrene Dahl	a
Würth	a	wurth
Hilti	a
Makita	a
DeWalt	a	de walt
Milwaukee	a
Bosch	a
Festool	a
Blåkläder	a
Snickers	k
Mascot	k
Entur	a
Skyss	a
Kolumbus	a
AtB	a
Flytoget	a
SAS	a
Widerøe	a
Hurtigruten	a
Color Line	a
Fjord Line	a
PostNord	a	post nord
DHL	a
UPS	k
FedEx	a	fed ex
Helthjem	a
Instabox	a
Budbee	a
Airbnb	a
Strava	a
NRK	a
TV 2	a	tv2
VG	a
Dagbladet	a
Aftenposten	a
Dagens Næringsliv	k:i,fra
DN	a
E24	a
Finansavisen	a
Bergens Tidende	a
Adresseavisen	a
Stavanger Aftenblad	a
Telemarksavisa	a
Tønsbergs Blad	a
Varden	k:i
Schibsted	a
Netflix	a
HBO	a
HBO Max	a
Viaplay	a
Disney	a
TV 2 Play	a
NRK TV	a
Spotify	a
Tidal	k
Deezer	a
Podme	a
Storytel	a
Audible	a
BookBeat	a	book beat
Twitter	a
Threads	k
Bluesky	a	blue sky
Pinterest	a
Reddit	a
Aleris	a
Volvat	a
Unilabs	a
Vitusapotek	a
Apotek 1	a
Boots	k
Elixia	a
SATS	k
)tbl";

}  // namespace sorvi_text::innebygd
