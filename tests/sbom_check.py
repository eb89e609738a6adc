#!/usr/bin/python3
"""The software bill of materials beside a target's packages, as a
vulnerability scanner reads it: SPDX 2.3's required fields, kestrom by its
binary's SHA-256, and each library the binary carries at the version dpkg
gives for the package that holds the archive linked: the C library's
(musl or glibc) at the path LIBC, the others where the compiler finds them.
  sbom_check.py SBOM TARBALL BINARY ARCHITECTURE VERSION COMPILER C_LIBRARY LIBC
"""
import datetime
import hashlib
import json
import os
import platform
import re
import subprocess
import sys
import tarfile
import urllib.parse

# The libraries of the copyright file's Files paragraphs, by the first
# archive of each, with their licenses as SPDX writes them: the C library's
# first, then GCC's.
GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
GCC_LIBRARIES = [
    ("libgcc", "libgcc.a", GCC_RUNTIME),
    ("libbacktrace", "libbacktrace.a", "BSD-3-Clause"),
]
# Each C library's license and the vendor and product of its CPE.
C_LIBRARIES = {
    "musl": ("MIT", "musl-libc:musl"),
    "glibc": ("LGPL-2.1-or-later", "gnu:glibc"),
}
SPDX_ID = re.compile(r"SPDXRef-[A-Za-z0-9.-]+")


def fail(message):
    sys.exit(f"FAIL: the bill of materials: {message}")


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def debian_packages(compiler, archives):
    """{archive: (version, source, source version)} of the packages holding
    the ARCHIVES, paths or names the compiler finds, asked of dpkg in one
    search of its file lists, which is what takes the time."""
    def path(archive):
        if os.path.isabs(archive):
            return os.path.realpath(archive)
        return os.path.realpath(run(compiler, f"-print-file-name={archive}"))
    paths = {path(archive): archive for archive in archives}
    found = {}
    for line in run("dpkg-query", "-S", *paths).splitlines():
        owner, path = line.split(": ", 1)
        fields = run("dpkg-query", "-W", "-f=${Version} ${source:Package} ${source:Version}",
                     owner.split(", ")[0])
        found[paths[path]] = fields.split(" ")
    return found


def purl(source, version):
    release = platform.freedesktop_os_release()
    quoted = [urllib.parse.quote(part, safe="") for part in (source, version)]
    return (f"pkg:deb/debian/{quoted[0]}@{quoted[1]}?arch=source"
            f"&distro={release['ID']}-{release['VERSION_ID']}")


def references(package, category, kind):
    return [ref["referenceLocator"] for ref in package.get("externalRefs", [])
            if ref["referenceCategory"] == category and ref["referenceType"] == kind]


def check_document(doc, name, namespace, created):
    for field, expected in [("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"),
                            ("SPDXID", "SPDXRef-DOCUMENT"), ("name", name),
                            ("documentNamespace", namespace)]:
        if doc.get(field) != expected:
            fail(f"{field} is {doc.get(field)!r}, not {expected!r}")
    info = doc.get("creationInfo", {})
    if info.get("created") != created:
        fail(f"created {info.get('created')!r}, not the packages' {created}")
    creators = info.get("creators", [])
    if not creators or not all(re.match("(Tool|Organization|Person): .", c) for c in creators):
        fail(f"creators: {creators}")
    # Each package once, and without a file list, so that it needs no
    # verification code.
    packages = doc.get("packages", [])
    for field in ["SPDXID", "name"]:
        values = [package.get(field) for package in packages]
        if len(set(values)) != len(values):
            fail(f"a package's {field} given twice: {values}")
    for package in packages:
        for field in ["SPDXID", "name", "downloadLocation"]:
            if not package.get(field):
                fail(f"a package without {field}: {package}")
        if not SPDX_ID.fullmatch(package["SPDXID"]) or package.get("filesAnalyzed") is not False:
            fail(f"{package['SPDXID']}: its identifier or filesAnalyzed")


def check_kestrom(kestrom, version, architecture, sha256):
    expected = {"versionInfo": version, "licenseDeclared": "ISC", "licenseConcluded": "ISC",
                "supplier": "Organization: the kestrom authors",
                "primaryPackagePurpose": "APPLICATION",
                "checksums": [{"algorithm": "SHA256", "checksumValue": sha256}]}
    for field, value in expected.items():
        if kestrom.get(field) != value:
            fail(f"kestrom's {field} is {kestrom.get(field)!r}, not {value!r}")
    if references(kestrom, "PACKAGE-MANAGER", "purl") != [
            f"pkg:generic/kestrom@{version}?arch={architecture}"]:
        fail(f"kestrom's purl: {kestrom.get('externalRefs')}")


def check_library(package, cpe, license, debian):
    version, source, source_version = debian
    expected = {"versionInfo": version, "licenseDeclared": license,
                "supplier": "Organization: Debian"}
    for field, value in expected.items():
        if package.get(field) != value:
            fail(f"{package['name']}'s {field} is {package.get(field)!r}, not {value!r}")
    if references(package, "PACKAGE-MANAGER", "purl") != [purl(source, source_version)]:
        fail(f"{package['name']}'s purl is not {purl(source, source_version)}")
    if cpe:
        upstream = re.sub(r"-[^-]*$", "", re.sub(r"^[0-9]+:", "", version))
        cpe = f"cpe:2.3:a:{cpe}:{upstream}:*:*:*:*:*:*:*"
        if references(package, "SECURITY", "cpe23Type") != [cpe]:
            fail(f"{package['name']}'s CPE is not {cpe}: {package.get('externalRefs')}")


def main():
    sbom, tarball, binary, architecture, version, compiler, c_library, libc = sys.argv[1:]
    libc_license, libc_cpe = C_LIBRARIES[c_library]
    libraries = [(c_library, libc, libc_license, libc_cpe)] + [
        (name, archive, spdx, None) for name, archive, spdx in GCC_LIBRARIES]
    with open(sbom, encoding="utf-8") as file:
        doc = json.load(file)
    with open(binary, "rb") as file:
        sha256 = hashlib.sha256(file.read()).hexdigest()
    with tarfile.open(tarball) as archive:
        epoch = archive.next().mtime
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    check_document(doc, f"kestrom-{version}-linux-{architecture}",
                   f"https://kestrom.org/spdx/kestrom-{version}-{architecture}-{sha256}",
                   created.strftime("%Y-%m-%dT%H:%M:%SZ"))
    packages = {package["name"]: package for package in doc["packages"]}
    if sorted(packages) != sorted(["kestrom"] + [library[0] for library in libraries]):
        fail(f"its packages are {sorted(packages)}")
    check_kestrom(packages["kestrom"], version, architecture, sha256)
    relationships = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
                     for r in doc.get("relationships", [])}
    kestrom = packages["kestrom"]["SPDXID"]
    expected = {("SPDXRef-DOCUMENT", "DESCRIBES", kestrom)}
    debian = debian_packages(compiler, [library[1] for library in libraries])
    for name, archive, license, cpe in libraries:
        check_library(packages[name], cpe, license, debian[archive])
        expected.add((kestrom, "CONTAINS", packages[name]["SPDXID"]))
    # Exactly these, so that each names an element the document has.
    if relationships != expected:
        fail(f"its relationships are {sorted(relationships)}, not {sorted(expected)}")


main()
