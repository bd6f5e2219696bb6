"""The shared rule load: 200 regular expressions (50 on the subject, 150 on
the body), the same patterns in every system's syntax."""
import random

WORDS = ["free", "money", "viagra", "cialis", "lottery", "winner", "prize", "casino", "loan", "mortgage",
         "credit", "debt", "pharmacy", "rolex", "replica", "weight", "diet", "investment", "stock", "offer",
         "discount", "cheap", "urgent", "bitcoin", "crypto", "inheritance", "beneficiary", "transfer",
         "million", "dollars", "bank", "account", "password", "verify", "click", "guaranteed", "risk",
         "limited", "exclusive", "bonus", "cash", "income", "refinance", "pills", "meds", "dating", "singles",
         "watches", "luxury", "deal", "order", "shipping", "congratulations", "selected", "claim", "reward"]
LEET = {"a": "[a@4]", "e": "[e3]", "i": "[i1!|]", "o": "[o0]", "s": "[s5$]"}


def leet(word):
    return "".join(LEET.get(c, c) for c in word)


def patterns():
    """Returns [(location, pattern)], location "SUBJECT" or "BODY". Patterns
    are case-insensitive through a leading (?i) where the syntax needs it
    inline; the callers strip it for syntaxes with a flag."""
    rng = random.Random(200)
    seen, out = set(), []
    while len(out) < 200:
        kind = rng.randrange(6)
        w1, w2, w3 = rng.sample(WORDS, 3)
        if kind == 0:
            p = r"\b%s\s+%s\b" % (w1, w2)
        elif kind == 1:
            p = r"\b%s[\s_-]*%s" % (w1, w2)
        elif kind == 2:
            p = r"\b%s\b" % leet(w1)
        elif kind == 3:
            p = r"\$\d+(,\d{3})*\s+(in\s+)?%s" % w1
        elif kind == 4:
            p = r"\b(%s|%s|%s)\s+(now|today|here)\b" % (w1, w2, w3)
        else:
            p = r"\b%s\W{1,3}%s\W{1,3}%s\b" % (w1, w2, w3)
        if p in seen:
            continue
        seen.add(p)
        out.append(("SUBJECT" if len(out) % 4 == 0 else "BODY", p))
    return out


def brellum_filter_file(path):
    with open(path, "w") as f:
        f.write("# Shared comparison load: 200 regular expressions\r\n")
        for loc, p in patterns():
            f.write("%s 1 PCRE (?i)%s\r\n" % (loc, p))


def rspamd_regexp_conf(path):
    with open(path, "w") as f:
        for n, (loc, p) in enumerate(patterns()):
            if loc == "SUBJECT":
                re = "Subject=/%s/iH" % p
            else:
                re = "/%s/iP" % p  # decoded text parts
            f.write("CMP_RE_%03d {\n  re = '%s';\n  score = 1.0;\n}\n" % (n, re.replace("'", "\\'")))


def spamassassin_cf(path):
    with open(path, "w") as f:
        for n, (loc, p) in enumerate(patterns()):
            if loc == "SUBJECT":
                f.write("header CMP_RE_%03d Subject =~ /%s/i\n" % (n, p))
            else:
                f.write("body CMP_RE_%03d /%s/i\n" % (n, p))
            f.write("score CMP_RE_%03d 1.0\n" % n)
