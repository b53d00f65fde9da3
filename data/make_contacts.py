#!/usr/bin/env python3
"""Writes contacts.csv, the sample media directory that ships with the program.

Every outlet, town and person in it is invented, and every address lies on the
reserved domains example.com, example.net and example.org, so a trial send can
never reach anyone. The output is the same on every run (fixed seed); run
`python3 make_contacts.py` in this folder to make it again.
"""

import csv
import os
import random
import unicodedata

SEED = 20261220

TOWNS = [
    "Quillhaven", "Marrowick", "Tellbridge", "Oskavel", "Dunmerrow", "Brisklow",
    "Fennimoor", "Caldrith", "Westerhollow", "Pellingrove", "Ambersett",
    "Norrowfield", "Gilderbay", "Harrowmere", "Sallowcombe", "Ravensholt",
    "Kestrowby", "Morlaine", "Velbrook", "Istermouth", "Corrindale", "Vessingham",
]

NEWSPAPER_FORMS = [
    "{t} Courier", "{t} Evening Ledger", "The {t} Sentinel", "{t} Weekly Clarion",
    "{t} Morning Tribune", "The {t} Mercury-Post", "{t} Valley Gazette",
]
NEWSPAPER_DESKS = [
    "News desk", "Business desk", "Politics and town hall", "Arts, books and culture",
    "Sport", "Health and science", "Education", "Environment and planning",
    "Courts and crime", "Property", "Motoring", "Food and drink",
    "Features", "Opinion pages", "The \"Weekend\" supplement", "Agriculture and rural affairs",
]
NEWSPAPER_ROLES = ["Editor", "News Editor", "Reporter", "Correspondent", "Deputy Editor"]

MAGAZINES = [
    ("Brass Compass Travel", ["Destinations", "Reader offers", "Travel news"]),
    ("Orchardine Home", ["Recipes", "Gardens", "Homes and interiors"]),
    ("Quarterly Gearbox", ["New models", "Road tests", "Classic cars", "Industry news"]),
    ("Inkmarrow Literary Review", ["Fiction reviews", "Poetry", "Author interviews"]),
    ("Tallowmere Business Monthly", ["Markets", "Small business", "Careers", "Technology"]),
    ("Thimblewick Crafts", ["Patterns", "Crafts news", "Shows and fairs"]),
    ("Spinnaker Row Monthly", ["Boats and gear", "Cruising", "Racing"]),
    ("Tinkerbench Workshop", ["Electronics", "Woodwork", "Product news"]),
    ("Hedgerow & Heron", ["Wildlife", "Conservation", "Photography"]),
    ("Fairshilling Money", ["Personal finance", "Consumer rights", "Pensions"]),
    ("Kettlecroft Family", ["Parenting", "Health", "Schools"]),
    ("Solderpoint", ["Hardware", "Software", "Gadgets", "Games"]),
    ("Lanternwick Arts Review", ["Exhibitions", "Theatre", "Music"]),
    ("Silverbirch Years", ["Health and fitness", "Money", "Travel"]),
    ("Maison Élodie", ["Fashion", "Society", "Food and wine"]),
    ("Furrowgate Farmer", ["Crops", "Livestock", "Machinery", "Markets"]),
]
MAGAZINE_ROLES = ["Editor", "Features Editor", "Staff Writer", "Section Editor", "Contributing Editor"]

RADIO_FORMS = ["Radio {t}", "{t} Community Radio", "{t} Sound 98.4", "Coastline FM {t}"]
RADIO_DESKS = [
    "Newsroom", "Breakfast show", "Drive-time show", "Business hour", "Sports desk",
    "Arts and books programme", "Phone-in", "Weekend magazine", "Farming hour",
]
RADIO_ROLES = ["Producer", "Presenter", "News Editor", "Reporter", "Planning Editor"]

TELEVISION = [
    "Northwold Television", "Channel Seven Quillhaven", "Ambersett Vision",
    "Tellbridge Local TV", "Istermouth Estuary Broadcasting", "Marrowick Television News",
    "Highfold Channel", "Bayline Broadcast", "Greyvale TV", "Lowmarsh Channel 12",
    "Brisklow Vision",
]
TELEVISION_DESKS = [
    "Evening bulletin", "Morning programme", "Planning desk", "Consumer affairs",
    "Politics show", "Sports news", "Regional magazine", "Investigations unit",
]
TELEVISION_ROLES = ["Producer", "Planning Editor", "Presenter", "Correspondent", "Assistant Producer"]

ONLINE = [
    "Quillhaven Today", "Byteharbour News", "Ambersett Civic Lens", "Brisklow Open Post",
    "The Marrowick Dispatch Online", "Pixelwick Ledger", "Kestrowby Live",
    "Gilderbay Signal Digest", "Fennimoor Local", "Greenleafton Wire",
    "The Pellingrove Bulletin", "Istermouth Start-up Harbour", "Westerhollow Now",
    "Gadgetorchard Reviews", "Tidewatch Environment News", "Caldrith Notes",
    "Morlaine Matters", "The Velbrook Voice", "Ledgerline Finance",
    "Dunmerrow Daily Online",
]
ONLINE_DESKS = [
    "Breaking news", "Technology", "Business and start-ups", "Climate and energy",
    "Local politics", "Entertainment", "Science", "Reviews", "Newsletter", "Video",
]
ONLINE_ROLES = ["Editor", "Staff Writer", "Reporter", "Community Editor", "Managing Editor"]

FIRST_NAMES = [
    "Maren", "Tobias", "Ilse", "Corin", "Aditi", "Felix", "Nadia", "Owen", "Priya",
    "Rhiannon", "Samir", "Tamsin", "Ulrich", "Vera", "Wendell", "Yara", "Alistair",
    "Bronwen", "Caspar", "Delphine", "Eamon", "Fenella", "Gideon", "Hester",
    "Ivo", "Juno", "Kofi", "Lorna", "Matteo", "Niamh", "Oriel", "Percival",
    "Rosalind", "Sefton", "Thea", "Wilhelmina", "Zoë", "José", "Chloé", "Søren",
    "Björn", "Émile", "Noémie", "Łukasz", "Inés", "Anaïs",
]
LAST_NAMES = [
    "Osterloh", "Quennell", "Farrowby", "Aldermoor", "Tressider", "Penhallow",
    "Kasprzyk", "Lindqvale", "Okonkwo-Reyes", "Marchetti", "Thistlewood",
    "Vantongeren", "Abernethy", "Blackwell-Hart", "Carrington", "Duvall",
    "Ellingham", "Fairweather", "Garside", "Holloway", "Illingsworth", "Jessop",
    "Kirkbride", "Lavender", "Merriweather", "Nightingale", "Ormerod",
    "Pendleton", "Quayle", "Rowntree", "Stanhope", "Treloar", "Underhill",
    "Whitcombe", "Yardley", "Ibáñez", "Dufresne", "Holmgaard", "Åkesson",
    "Garnier", "Wiśniewska", "Núñez", "Brückner", "Sørensen",
]

DOMAINS = ["example.com", "example.net", "example.org"]


def ascii_slug(text, sep):
    """Lower-case ASCII letters and digits, other runs turned into sep."""
    plain = unicodedata.normalize("NFKD", text.replace("ł", "l").replace("Ł", "L"))
    plain = plain.encode("ascii", "ignore").decode().lower()
    out, gap = [], False
    for ch in plain:
        if ch.isalnum():
            if gap and out:
                out.append(sep)
            out.append(ch)
            gap = False
        else:
            gap = True
    return "".join(out)


def outlet_domain(outlet, rng):
    slug = ascii_slug(outlet.removeprefix("The "), "-")
    return f"{slug}.{rng.choice(DOMAINS)}"


def person(rng):
    return rng.choice(FIRST_NAMES), rng.choice(LAST_NAMES)


def contacts_for(category, outlet, desks, roles, rng, count):
    domain = outlet_domain(outlet, rng)
    rows = []
    for desk in rng.sample(desks, min(count, len(desks))):
        first, last = person(rng)
        role = rng.choice(roles)
        if rng.random() < 0.2:
            # A desk's shared address rather than a person's.
            local = ascii_slug(desk, "-")[:30].strip("-")
        else:
            local = f"{ascii_slug(first, '')[0]}.{ascii_slug(last, '')}"
        rows.append((category, outlet, desk, f"{first} {last}, {role}", f"{local}@{domain}"))
    return rows


def main():
    rng = random.Random(SEED)
    rows = []
    towns = TOWNS[:]
    rng.shuffle(towns)
    for i, town in enumerate(towns):
        outlet = NEWSPAPER_FORMS[i % len(NEWSPAPER_FORMS)].format(t=town)
        rows += contacts_for(0, outlet, NEWSPAPER_DESKS, NEWSPAPER_ROLES, rng, rng.randint(4, 6))
    for outlet, desks in MAGAZINES:
        rows += contacts_for(1, outlet, desks, MAGAZINE_ROLES, rng, rng.randint(2, 4))
    for i, town in enumerate(towns[:16]):
        outlet = RADIO_FORMS[i % len(RADIO_FORMS)].format(t=town)
        rows += contacts_for(2, outlet, RADIO_DESKS, RADIO_ROLES, rng, rng.randint(3, 4))
    for outlet in TELEVISION:
        rows += contacts_for(3, outlet, TELEVISION_DESKS, TELEVISION_ROLES, rng, rng.randint(4, 5))
    for outlet in ONLINE:
        rows += contacts_for(4, outlet, ONLINE_DESKS, ONLINE_ROLES, rng, rng.randint(3, 4))

    seen = set()
    unique = []
    for row in rows:
        if row[4] not in seen:
            seen.add(row[4])
            unique.append(row)

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "contacts.csv"), "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["category", "id", "name", "detail1", "detail2", "email"])
        for n, (category, outlet, desk, detail2, email) in enumerate(unique):
            w.writerow([category, 1001 + n, outlet, desk, detail2, email])
    print(f"{len(unique)} contacts written to contacts.csv")


if __name__ == "__main__":
    main()
