#!/usr/bin/env python3
"""Checks the web pages of a running media server: raw HTTP for the file
names, the scaled pictures (the catalogue holds JPEGs and one PNG in the
proportions 3:2), the upload bodies and the handheld console, headless
Chromium for the configuration page, the media browser, a page of another
site that posts an upload, the upload form and what it answers, the script
skin's player and hostile texts. Every step prints one line; the last line
is "OK" when all passed.

usage: webbrowse_check.py CONFIG.json

The JSON object names: port, server_ip, other_ip, psp_ip (addresses of the
server's network), secret (a file outside the resources folder and its
text), resources (the server's resources folder), picture (a JPEG to
upload), upload_dir (uploadpicturedir), cache_dir, hostile_title (the title
of a track of the catalogue), clip_title (the title of an MPEG-PS clip),
out (the file the server logs to).
"""
import http.client
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def request(cfg, method, path, headers=None, body=None, source=None, host=None):
    """One request; (status, headers dict in lower case, body bytes)."""
    target = host or "127.0.0.1"
    connection = http.client.HTTPConnection(target, cfg["port"], timeout=60,
                                            source_address=(source, 0) if source else None)
    try:
        connection.putrequest(method, path, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        if body is not None and "Transfer-Encoding" not in (headers or {}):
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders()
        if body is not None:
            try:
                connection.send(body)
            except OSError:
                pass  # the server may answer and close before the body is sent
        answer = connection.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        connection.close()


def rpc(cfg, command):
    return request(cfg, "GET", "/rpc/" + command)[2].decode("utf-8", "replace")


def wait_for(condition, seconds=60):
    """Polls condition until it holds, at most seconds; its last value."""
    deadline = time.monotonic() + seconds
    value = condition()
    while not value and time.monotonic() < deadline:
        time.sleep(0.2)
        value = condition()
    return value


# ---- file names ----

def check_traversal(cfg):
    secret_path, secret_text = cfg["secret"], cfg["secret_text"].encode()
    relative = os.path.relpath(secret_path, os.path.realpath(cfg["resources"]))
    quoted = urllib.parse.quote(relative, safe="")
    rows = [
        "/resources/" + relative,
        "/resources/" + relative.replace("..", "%2e%2e"),
        "/resources/" + quoted,
        "/resources/%252e%252e/" + relative,
        "/resources/" + secret_path,
        "/resources/" + secret_path.lstrip("/"),
        "/images/" + relative,
        "/images/" + secret_path,
        "/configpage/" + relative,
        "/configpage/" + secret_path,
        "/config/" + relative,
        "/config/..%2f" + relative,
        "/webbrowse/" + relative.replace("/", "%2f") + ".css",
    ]
    for path in rows:
        status, _, body = request(cfg, "GET", path)
        check(status == 404 and secret_text not in body, "traversal %s gives 404 (%d)" % (path, status))
    status, headers, body = request(cfg, "GET", "/resources/webbrowse.css")
    check(status == 200 and b"img.picture" in body and headers.get("content-type", "").startswith("text/css"),
          "a resource is delivered (%d %s)" % (status, headers.get("content-type")))
    status, _, _ = request(cfg, "GET", "/crossdomain.xml")
    check(status == 404, "no cross-domain policy (%d)" % status)


def check_psp(cfg):
    agent = {"User-Agent": "Mozilla/4.0 (PSP (PlayStation Portable); 2.00)"}
    for path in ("/webbrowse", "/config"):
        status, headers, _ = request(cfg, "GET", path, agent, source=cfg["psp_ip"], host=cfg["server_ip"])
        check(status == 307 and headers.get("location", "").endswith("/webbrowse-psp"),
              "PSP on %s is sent to /webbrowse-psp (%d %s)" % (path, status, headers.get("location")))
    status, _, body = request(cfg, "GET", "/webbrowse-psp", agent, source=cfg["psp_ip"], host=cfg["server_ip"])
    page = body.decode("utf-8", "replace")
    check(status == 200 and "button-upload" not in page and "button-config" not in page and "rss.gif" in page,
          "PSP pages have no upload or settings buttons and carry feed icons")


# ---- scaled pictures ----

def jpeg_size(data):
    """(width, height) of a JPEG from its frame header, or None when data is
    no JPEG."""
    if data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 9 <= len(data) and data[at] == 0xFF:
        marker = data[at + 1]
        if marker == 0xFF:  # a fill byte before the marker
            at += 1
            continue
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return int.from_bytes(data[at + 7:at + 9], "big"), int.from_bytes(data[at + 5:at + 7], "big")
        at += 2 + int.from_bytes(data[at + 2:at + 4], "big")
    return None


def scaled_copy(cfg, url, box):
    """Fetches a picture URL of a page; its size when it is a JPEG of the
    converter that fits into box, else None. The converter never enlarges:
    a picture smaller than the box keeps its own size."""
    parts = urllib.parse.urlsplit(url)
    status, headers, body = request(cfg, "GET", parts.path + ("?" + parts.query if parts.query else ""))
    size = jpeg_size(body) if status == 200 else None
    good = (parts.path.startswith("/cgi-bin/") and headers.get("content-type") == "image/jpeg" and size is not None
            and size[0] <= box[0] and size[1] <= box[1])
    check(good, "%s is a JPEG of the converter that fits into %dx%d (%d %s %r)" % (
        parts.path, box[0], box[1], status, headers.get("content-type"), size))
    return size if good else None


def check_scaled_pictures(cfg):
    """Every thumbnail of the picture listing comes from the converter at
    thumbnail size, whatever the picture's type: the library's PNG, the one
    picture in the proportions 3:2, is scaled like the JPEGs, and so is its
    picture page's picture into the skin's box."""
    import html
    import re
    status, _, body = request(cfg, "GET", "/webbrowse/picture/all")
    entries = re.findall(r'<a href="([^"]+)"><img class="thumb[hv]" src="([^"]+)"', body.decode("utf-8", "replace"))
    check(status == 200 and len(entries) >= 4, "the picture listing shows the pictures (%d, %d)" % (status, len(entries)))
    wide = None
    for link, src in entries:
        size = scaled_copy(cfg, html.unescape(src), (160, 120))
        if size and abs(size[0] / size[1] - 1.5) < 0.05:
            wide = html.unescape(link)
            check(size[0] == 160, "the PNG's thumbnail is scaled down to the box: %r" % (size,))
    check(wide is not None, "the PNG's thumbnail is among them")
    if wide is None:
        return
    parts = urllib.parse.urlsplit(wide)
    status, _, body = request(cfg, "GET", parts.path)
    shown = re.findall(r'<img class="picture" src="([^"]+)"', body.decode("utf-8", "replace"))
    check(status == 200 and len(shown) == 1, "the PNG's picture page shows one picture (%d)" % status)
    if shown:
        size = scaled_copy(cfg, html.unescape(shown[0]), (800, 600))
        check(size is not None and size[0] == 800 and abs(size[0] / size[1] - 1.5) < 0.05,
              "the PNG's picture page shows it scaled whole: %r" % (size,))


# ---- uploads by hand ----

def multipart(boundary, parts, epilogue=True):
    out = b""
    for headers, content in parts:
        out += b"--" + boundary + b"\r\n" + headers + b"\r\n\r\n" + content + b"\r\n"
    if epilogue:
        out += b"--" + boundary + b"--\r\n"
    return out


def file_part(name, content):
    return (b'Content-Disposition: form-data; name="datafile"; filename="' + name + b'"\r\n'
            b"Content-Type: application/octet-stream", content)


def rss_titles(cfg, feed):
    status, _, body = request(cfg, "GET", "/rss/feed/" + feed)
    if status != 200:
        return []
    try:
        return [t.text or "" for t in ET.fromstring(body).iter("title")]
    except ET.ParseError:
        return []


def html_errors(body):
    """The parse errors a browser's parser (html5lib) finds in a page, the
    HTML 4.01 document type it does not know let pass."""
    import html5lib
    parser = html5lib.HTMLParser(strict=False)
    parser.parse(body, transport_encoding="utf-8")
    return [(where, code) for where, code, _ in parser.errors if code != "unknown-doctype"]


def check_outcome(answer, status, texts, what):
    """An upload's answer: its status, a well-formed page that says texts,
    and the ways back to the form and to the listing."""
    code, headers, body = answer
    page = body.decode("utf-8", "replace")
    missing = [t for t in texts + ['href="/webbrowse/Oupload"', 'href="/webbrowse"'] if t not in page]
    errors = html_errors(body)
    check(code == status and headers.get("content-type", "").startswith("text/html") and not missing and not errors,
          "%s: %d, page says %r, %s (%d %s, missing %r, parse errors %r)" % (
              what, status, texts, "with links back", code, headers.get("content-type"), missing, errors[:3]))


def temporary_files(cfg):
    return [n for n in os.listdir(cfg["cache_dir"]) if n.startswith("#temp")] if os.path.isdir(
        cfg["cache_dir"]) else []


def check_upload_fixtures(cfg):
    picture = open(cfg["picture"], "rb").read()
    uploads_before = sorted(os.listdir(cfg["upload_dir"])) if os.path.isdir(cfg["upload_dir"]) else []
    boundary = b"----zmFormBoundary7MA4YWxk"
    headers = {"Content-Type": "multipart/form-data; boundary=" + boundary.decode()}
    no_file = "The form held no file."
    refused = [
        ("an empty file name", multipart(boundary, [file_part(b"", picture)]), [no_file]),
        ("a text file", multipart(boundary, [file_part(b"notes.txt", b"hello")]),
         ["Not uploaded: notes.txt.", "Only music, pictures and videos are taken"]),
        ("a boundary of four characters", multipart(b"ab", [file_part(b"dog.jpg", picture)]), [no_file]),
        ("no file part", multipart(boundary, [(b'Content-Disposition: form-data; name="dc:title"', b"x")]), [no_file]),
        # A description of its own that calls a picture a page: the page
        # would be served from the server's origin.
        ("a picture described as a page", multipart(boundary, [
            (b'Content-Disposition: form-data; name="xml"',
             b'<res protocolInfo="*:*:text/html; charset=utf-8:*" ><upnp:class>object.item.imageItem</upnp:class>'
             b'<dc:title>probe</dc:title></res>'),
            file_part(b"probe.jpg", b"<html><script>window.ran = 1</script></html>")]),
         ["Not uploaded: probe.jpg.", "could not make a catalogue item"]),
    ]
    for what, body, texts in refused:
        answer = request(cfg, "POST", "/webbrowse/webbrowse/upload", headers, body)
        check_outcome(answer, 400, ["Upload failed"] + texts, what)
    # Beyond uploadmaxsize (1 MB): announced, and sent chunked without a length.
    too_big = "it is larger than the server takes"
    big = multipart(boundary, [file_part(b"big.jpg", picture + b"\0" * (2 << 20))])
    check_outcome(request(cfg, "POST", "/webbrowse/webbrowse/upload", headers, big), 400, [too_big],
                  "an oversized body")
    chunked = dict(headers)
    chunked["Transfer-Encoding"] = "chunked"
    pieces = b"".join(b"%x\r\n" % len(big[i:i + 65536]) + big[i:i + 65536] + b"\r\n"
                      for i in range(0, len(big), 65536)) + b"0\r\n\r\n"
    check_outcome(request(cfg, "POST", "/webbrowse/webbrowse/upload", chunked, pieces), 400, [too_big],
                  "an oversized chunked body")
    check(wait_for(lambda: not temporary_files(cfg), 30), "no temporary file stays: %s" % temporary_files(cfg))
    uploads_after = sorted(os.listdir(cfg["upload_dir"])) if os.path.isdir(cfg["upload_dir"]) else []
    check(uploads_after == uploads_before, "refused uploads keep no file: %s" % uploads_after)
    titles = rss_titles(cfg, "picture/all")
    check(not any(t in ("dog", "notes", "big", "probe") for t in titles), "refused uploads keep no item: %s" % titles)

    # A failure after the object was made (no room in the music upload
    # folder) leaves neither the file nor the item.
    if cfg.get("full_dir"):
        body = multipart(boundary, [file_part(b"tune.mp3", b"\xff\xfb" + b"\0" * 4096)])
        check_outcome(request(cfg, "POST", "/webbrowse/webbrowse/upload", headers, body), 400,
                      ["Not uploaded: tune.mp3.", "larger than its upload folder takes"], "an upload into a full folder")
        check(os.listdir(cfg["full_dir"]) == [], "the full folder keeps no file: %s" % os.listdir(cfg["full_dir"]))
        check("tune" not in rss_titles(cfg, "music/all"), "no item of the failed upload stays")
    else:
        print("skip an upload into a full folder (no tmpfs here)")

    # With uploads switched off the form upload is refused like CreateObject.
    check(rpc(cfg, "set_option?uploadenabled=0") == "0", "uploads switched off")
    body = multipart(boundary, [file_part(b"off.jpg", picture)])
    check_outcome(request(cfg, "POST", "/webbrowse/webbrowse/upload", headers, body), 400,
                  ["Upload failed", "Uploads are switched off"], "an upload while uploads are off")
    check(not os.path.exists(os.path.join(cfg["upload_dir"], "off.jpg")), "an upload while off stores no file")
    check(rpc(cfg, "set_option?uploadenabled=1") == "1", "uploads switched on again")

    # A Windows path: the item is titled after the last component.
    body = multipart(boundary, [file_part(b"C:\\Documents and Settings\\me\\My Pictures\\cat.jpg", picture)])
    check_outcome(request(cfg, "POST", "/webbrowse/webbrowse/upload", headers, body), 200,
                  ["Upload done", "Uploaded cat.jpg."], "the upload of cat.jpg is stored")
    stored = os.path.join(cfg["upload_dir"], "cat.jpg")
    check(os.path.isfile(stored) and open(stored, "rb").read() == picture, "cat.jpg lies whole in the upload folder")
    check(wait_for(lambda: "cat" in rss_titles(cfg, "picture/all")), "the item is titled cat")
    check(not temporary_files(cfg), "the saved body is gone")
    # A name the folder holds already is stored with a number, and the
    # confirmation names the stored file, escaped for the page.
    for stored_name in ("Zoë & cat.jpg", "Zoë & cat(01).jpg"):
        body = multipart(boundary, [file_part("Zoë & cat.jpg".encode(), picture)])
        check_outcome(request(cfg, "POST", "/webbrowse/webbrowse/upload", headers, body), 200,
                      ["Upload done", "Uploaded %s." % stored_name.replace("&", "&amp;")],
                      "an upload named Zoë & cat.jpg is confirmed as %s" % stored_name)
        check(os.path.isfile(os.path.join(cfg["upload_dir"], stored_name)), "%s lies in the upload folder" % stored_name)


# ---- the browser ----

class Forwarder(socketserver.ThreadingTCPServer):
    """Forwards loopback connections to the server from another address of
    its network, so that the browser counts as another host."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, cfg):
        self.cfg = cfg
        super().__init__(("127.0.0.1", 0), ForwardHandler)


class ForwardHandler(socketserver.BaseRequestHandler):
    def handle(self):
        cfg = self.server.cfg
        upstream = socket.create_connection((cfg["server_ip"], cfg["port"]), timeout=60,
                                            source_address=(cfg["other_ip"], 0))
        done = threading.Event()

        def pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            finally:
                done.set()

        threading.Thread(target=pump, args=(upstream, self.request), daemon=True).start()
        pump(self.request, upstream)
        done.wait(60)
        upstream.close()


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-proxy-server"):
        options.add_argument(argument)
    # The page's console messages explain a script that did not run.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    driver.implicitly_wait(0)
    return driver


def texts(driver, selector):
    from selenium.webdriver.common.by import By
    return [e.text for e in driver.find_elements(By.CSS_SELECTOR, selector)]


def attributes(driver, selector, name):
    from selenium.webdriver.common.by import By
    return [e.get_attribute(name) or "" for e in driver.find_elements(By.CSS_SELECTOR, selector)]


def pwned(driver):
    return driver.execute_script("return window.pwned === undefined ? 'none' : String(window.pwned);")


def check_config_page(cfg, driver, base):
    from selenium.webdriver.common.by import By
    name = rpc(cfg, "set_option?friendlyname=Living%20room")
    check(name == "Living room", "a friendly name is set: %r" % name)
    driver.get(base + "/config")
    field = wait_for(lambda: driver.find_elements(By.ID, "setting-friendlyname"), 30)
    check(bool(field) and field[0].get_attribute("value") == name,
          "the configuration page shows the friendly name %r" % name)
    if not field:
        return
    field[0].clear()
    field[0].send_keys("Den <b>media</b>")
    driver.find_element(By.ID, "save").click()
    check(wait_for(lambda: rpc(cfg, "get_option?friendlyname") == "Den ", 30),
          "the new name is stored (cut at markup): %r" % rpc(cfg, "get_option?friendlyname"))
    rpc(cfg, "set_option?friendlyname=Den%20%22media%22%20%26%20more")
    driver.get(base + "/config")
    field = wait_for(lambda: [f for f in driver.find_elements(By.ID, "setting-friendlyname")
                              if f.get_attribute("value")], 30)
    check(bool(field) and field[0].get_attribute("value") == 'Den "media" & more' and pwned(driver) == "none",
          "setting values are shown as values, not markup")


def check_access(cfg, driver, other):
    from selenium.webdriver.common.by import By
    rpc(cfg, "set_option?accessuser=admin")
    rpc(cfg, "set_option?accesspwd=secret")
    status, headers, _ = request(cfg, "GET", "/config", source=cfg["other_ip"], host=cfg["server_ip"])
    check(status == 401 and "basic" in headers.get("www-authenticate", "").lower(),
          "with credentials set another host is asked for them (%d)" % status)
    status, _, _ = request(cfg, "GET", "/images/rss.gif", source=cfg["other_ip"], host=cfg["server_ip"])
    check(status == 200, "images need no credentials (%d)" % status)
    driver.get(other.replace("http://", "http://admin:secret@") + "/config")
    check(wait_for(lambda: driver.find_elements(By.ID, "setting-friendlyname"), 30) != [],
          "the browser with credentials gets the configuration page")
    rpc(cfg, "set_option?enableweb=1")
    driver.get(other.replace("http://", "http://admin:secret@") + "/config")
    body = driver.find_element(By.TAG_NAME, "body")
    check("Access is restricted to MediaServer configuration!" in body.text and
          (body.get_attribute("bgcolor") or "").upper() == "#FF0000" and
          driver.title == "MediaServer Restricted Access",
          "enableweb 1 gives the red restricted page: %r %r" % (driver.title, body.text[:80]))
    rpc(cfg, "set_option?enableweb=2")
    rpc(cfg, "set_option?accessuser=")
    rpc(cfg, "set_option?accesspwd=")


def title_line(driver):
    lines = texts(driver, "div.title")
    return lines[0] if lines else ""


def check_browsing(cfg, driver, base):
    from selenium.webdriver.common.by import By
    name = rpc(cfg, "get_option?friendlyname")
    driver.get(base + "/webbrowse")
    listed = len(driver.find_elements(By.CSS_SELECTOR, "div.browser-body div.linkitem"))
    check(title_line(driver) == "%s [%d]" % (name, listed) and listed > 0,
          "the root's title line %r names the server and counts %d entries" % (title_line(driver), listed))

    driver.get(base + "/webbrowse/picture/all")
    thumbs = driver.find_elements(By.CSS_SELECTOR, "div.thumbs")
    pictures = driver.find_elements(By.CSS_SELECTOR, "div.thumbs a img")
    check(len(thumbs) == 1 and len(pictures) >= 3, "a picture container shows one thumbs block (%d, %d pictures)" % (
        len(thumbs), len(pictures)))
    check(title_line(driver).endswith("[%d]" % len(pictures)), "its title counts the pictures: %r" % title_line(driver))

    # The slideshow: first picture, then next, then previous.
    container = urllib.parse.unquote(driver.current_url)
    links = [h for h in attributes(driver, "div.thumbs a", "href")]
    page_id = urllib.parse.unquote(links[0]).split("/O", 1)[1].split("X")[0] if links else ""
    driver.get(base + "/webbrowse/O" + urllib.parse.quote(page_id) + "-1")
    first = attributes(driver, "img.picture", "src")
    check(len(first) == 1 and not driver.find_elements(By.CSS_SELECTOR, "a.button-prev") and
          driver.find_elements(By.CSS_SELECTOR, "a.button-next"), "slideshow 1 shows a picture with next only")
    if driver.find_elements(By.CSS_SELECTOR, "a.button-next"):
        driver.find_element(By.CSS_SELECTOR, "a.button-next").click()
        wait_for(lambda: urllib.parse.unquote(driver.current_url).endswith("-2"), 30)
        second = attributes(driver, "img.picture", "src")
        check(urllib.parse.unquote(driver.current_url).endswith("-2") and len(second) == 1 and second != first and
              driver.find_elements(By.CSS_SELECTOR, "a.button-prev"), "next shows the second picture")
        if driver.find_elements(By.CSS_SELECTOR, "a.button-prev"):
            driver.find_element(By.CSS_SELECTOR, "a.button-prev").click()
            wait_for(lambda: urllib.parse.unquote(driver.current_url).endswith("-1"), 30)
            check(attributes(driver, "img.picture", "src") == first, "previous shows the first picture again")
    # One picture at full size, and the picture really loads.
    if links:
        driver.get(links[0])
        loaded = wait_for(lambda: driver.execute_script(
            "var i = document.querySelector('img.picture'); return i && i.complete && i.naturalWidth > 0;"), 60)
        check(bool(loaded), "the single picture page loads its picture (%s)" % container)


def check_form_upload(cfg, driver, base):
    from selenium.webdriver.common.by import By
    status, _, form_page = request(cfg, "GET", "/webbrowse/Oupload")
    check(status == 200 and not html_errors(form_page), "the upload form page parses: %r" % html_errors(form_page)[:3])
    driver.get(base + "/webbrowse/Oupload")
    inputs = driver.find_elements(By.CSS_SELECTOR, "form input[type=file]")
    check(len(inputs) == 1 and "Please select" in driver.find_element(By.TAG_NAME, "form").text,
          "the upload form asks for a file")
    check(not driver.find_elements(By.CSS_SELECTOR, "div.toplevel form"), "the form stands below the tool bar")
    if not inputs:
        return
    inputs[0].send_keys(cfg["form_picture"])
    driver.find_element(By.CSS_SELECTOR, "form input[type=submit]").click()
    done = wait_for(lambda: driver.find_elements(By.ID, "upload-done"), 60)
    name = os.path.basename(cfg["form_picture"])
    stem = os.path.splitext(name)[0]
    check(bool(done) and ("Uploaded %s." % name) in done[0].text, "the browser confirms the upload of %s: %r" % (
        name, done[0].text if done else driver.find_element(By.TAG_NAME, "body").text[:200]))
    stored = os.path.join(cfg["upload_dir"], name)
    check(os.path.isfile(stored) and os.path.getsize(stored) == os.path.getsize(cfg["form_picture"]),
          "the form upload lies in the upload folder")
    check(wait_for(lambda: stem in rss_titles(cfg, "picture/all")), "the form upload is an item titled %s" % stem)
    back = driver.find_elements(By.ID, "upload-back")
    if back:
        back[0].click()
        check(wait_for(lambda: title_line(driver).startswith(rpc(cfg, "get_option?friendlyname") + " ["), 30),
              "the link back leads to the listing: %r" % title_line(driver))
    else:
        check(False, "the confirmation has a link back")

    # A file the server does not take: the page says why and leads back to
    # the form.
    notes = os.path.join(os.path.dirname(cfg["form_picture"]), "notes.txt")
    with open(notes, "w") as out:
        out.write("not a picture\n")
    driver.get(base + "/webbrowse/Oupload")
    driver.find_element(By.CSS_SELECTOR, "form input[type=file]").send_keys(notes)
    driver.find_element(By.CSS_SELECTOR, "form input[type=submit]").click()
    failed = wait_for(lambda: driver.find_elements(By.ID, "upload-failed"), 60)
    check(bool(failed) and "notes.txt" in failed[0].text and "Only music, pictures and videos" in failed[0].text,
          "a refused form upload says why: %r" % (failed[0].text if failed else ""))
    again = driver.find_elements(By.ID, "upload-again")
    if again:
        again[0].click()
        check(wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "form input[type=file]"), 30) != [],
              "the refusal leads back to the form")
    else:
        check(False, "the refusal has a link back to the form")


# ---- a page of another site that the owner opens ----

REFUSAL = b"refused: uploads are not taken from pages of other sites"

# Stores a picture on the server the moment the owner opens it, as any page
# could with a script's form post; its title tells when the post is done.
PLANTING_PAGE = """<!DOCTYPE html><html><head><title>waiting</title></head><body><script>
fetch("/picture.jpg").then(function (answer) { return answer.blob(); }).then(function (picture) {
  var form = new FormData();
  form.append("datafile", picture, "planted-by-page.jpg");
  return fetch("TARGET", {mode: "no-cors", method: "POST", body: form});
}).then(function () { document.title = "sent"; }, function (error) { document.title = "failed: " + error; });
</script></body></html>"""


class OtherSite(http.server.ThreadingHTTPServer):
    daemon_threads = True


def other_site_handler(files):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body, kind = files.get(self.path, (b"", "text/plain"))
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    return Handler


def upload_head_only(cfg, lines):
    """Sends only the head of a large upload with lines added and reads what
    comes back until the server closes; (status, headers, body)."""
    head = ("POST /webbrowse/webbrowse/upload HTTP/1.1\r\nHost: %s:%d\r\n"
            "Content-Type: multipart/form-data; boundary=----zmPlanted\r\nContent-Length: 1073741824\r\n%s\r\n" % (
                cfg["server_ip"], cfg["port"], lines))
    answer = b""
    with socket.create_connection((cfg["server_ip"], cfg["port"]), timeout=30) as connection:
        connection.sendall(head.encode())
        for _ in range(1000):
            try:
                piece = connection.recv(65536)
            except OSError:
                break
            if not piece:
                break
            answer += piece
    top, _, body = answer.partition(b"\r\n\r\n")
    rows = top.decode("latin-1").split("\r\n")
    status = int(rows[0].split()[1]) if len(rows[0].split()) > 1 else 0
    headers = {k.strip().lower(): v.strip() for k, _, v in (row.partition(":") for row in rows[1:])}
    return status, headers, body


def refusals(cfg):
    try:
        text = open(cfg["out"], encoding="utf-8", errors="replace").read()
    except OSError:
        return 0
    return text.count("webbrowse upload from ")


def check_planting_page(cfg, driver):
    files = {}
    site = OtherSite((cfg["other_ip"], 0), other_site_handler(files))
    origin = "http://%s:%d" % (cfg["other_ip"], site.server_address[1])
    target = "http://%s:%d/webbrowse/webbrowse/upload" % (cfg["server_ip"], cfg["port"])
    files["/"] = (PLANTING_PAGE.replace("TARGET", target).encode(), "text/html; charset=utf-8")
    files["/picture.jpg"] = (open(cfg["picture"], "rb").read(), "image/jpeg")
    threading.Thread(target=site.serve_forever, daemon=True).start()
    seen = refusals(cfg)
    # Refused from the head: the body of a gigabyte is never sent.
    agent = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36\r\n"
    for lines in (agent + "Origin: %s\r\n" % origin, "Sec-Fetch-Site: cross-site\r\n", agent):
        status, headers, body = upload_head_only(cfg, lines)
        check(status == 403 and headers.get("content-type") == "text/plain; charset=utf-8" and
              headers.get("connection") == "close" and body == REFUSAL,
              "an upload head with %r is refused before its body (%d %s %r)" % (
                  lines.splitlines()[-1], status, headers.get("content-type"), body[:80]))
    check(wait_for(lambda: refusals(cfg) == seen + 3, 30), "the refusals are logged (%d)" % (refusals(cfg) - seen))
    try:
        driver.get(origin + "/")
        title = wait_for(lambda: driver.title if driver.title != "waiting" else "", 30)
    finally:
        site.shutdown()
    check(title == "sent", "the page of another site posted its upload (%r)" % title)
    check(wait_for(lambda: refusals(cfg) == seen + 4, 30), "the server refused it (%d)" % (refusals(cfg) - seen))
    check(not os.path.exists(os.path.join(cfg["upload_dir"], "planted-by-page.jpg")) and
          "planted-by-page" not in rss_titles(cfg, "picture/all"), "the page of another site stored no file")
    check(not temporary_files(cfg), "no temporary file stays: %s" % temporary_files(cfg))


def load(driver, url, seconds=60):
    """Opens url and waits until the browser shows the document it gave,
    complete: a click made while the page before still stands would land on
    that page and be lost with it. Whether it came."""
    driver.execute_script("window.zmPageBefore = true;")
    driver.get(url)
    return bool(wait_for(lambda: driver.execute_script(
        "return !window.zmPageBefore && document.readyState === 'complete';"), seconds))


def click_play(driver, title, prepare="", seconds=30):
    """Clicks the first play link titled title once the page holds it and
    its script's Play, after running the script prepare; what the page held
    at the click (or at the last look): [links titled so, typeof Play,
    readyState, location]."""
    script = ("var links = [...document.querySelectorAll('a.play')].filter(a => a.textContent === arguments[0]);"
              "var seen = [links.length, typeof window.Play, document.readyState, location.href];"
              "if (!links.length || typeof window.Play !== 'function') return arguments[1] ? seen : null;" +
              prepare + "links[0].click(); return seen;")
    return wait_for(lambda: driver.execute_script(script, title, False), seconds) or \
        driver.execute_script(script, title, True)


def check_js_player(cfg, driver, base):
    """The script skin plays what the browser says it can play in a player
    of the page, and offers the plain link for what it cannot."""
    from selenium.webdriver.common.by import By
    for title, kind, playable in ((cfg["hostile_title"], "audio", True), (cfg["clip_title"], "video", False)):
        container = find_container_of(cfg, title)
        check(container is not None, "the listing of %r is found (%s)" % (title, container))
        loaded = load(driver, base + "/webbrowse-js/O" + urllib.parse.quote(container or "0", safe=""))
        clicked = click_play(driver, title)
        if playable:
            players = wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#webbrowse-player " + kind), 30)
            source = players[0].get_attribute("src") if players else ""
            good = bool(players) and "/disk/music/O" in source and source.endswith(".mp3") and \
                not driver.find_elements(By.CSS_SELECTOR, "#webbrowse-player .player-fallback")
            check(good, "an MP3 plays in the page's player: %r" % source)
        else:
            links = wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#webbrowse-player .player-fallback a"), 30)
            href = links[0].get_attribute("href") if links else ""
            good = bool(links) and "/disk/video/O" in href and href.endswith(".mpg") and \
                not driver.find_elements(By.CSS_SELECTOR, "#webbrowse-player video")
            check(good, "an MPEG-PS clip the browser cannot play offers its plain link: %r" % href)
        if not good:
            explain_page(driver, loaded, clicked)


def explain_page(driver, loaded, clicked):
    """Prints what the page held when a check of it failed: whether its load
    came, what the click found, the player frame, the play links, the
    resources and the console messages."""
    print("     load %s; the click found %r links titled so; Play is %r; the page was %r at %r" % (
        "came" if loaded else "did not come", *clicked), flush=True)
    print("     player frame: %r" % driver.execute_script(
        "var f = document.getElementById('webbrowse-player'); return f ? f.outerHTML : null;"), flush=True)
    print("     play links: %r" % driver.execute_script(
        "return [...document.querySelectorAll('a.play')].map(a => [a.textContent, a.getAttribute('href')]);"),
        flush=True)
    print("     resources: %r" % driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => [e.name, e.initiatorType, e.responseStatus,"
        " Math.round(e.duration)]);"), flush=True)
    try:
        for entry in driver.get_log("browser"):
            print("     console: %s" % entry.get("message", ""), flush=True)
    except Exception as error:  # the log is an extra: its absence must not hide the failure
        print("     console: not available (%s)" % error, flush=True)


def find_container_of(cfg, title):
    """Walks the listings from the root, at most 60 pages, to the container
    whose page lists title as a media link; its id or None."""
    import html
    import re
    pending, seen = ["0"], set()
    while pending and len(seen) < 60:
        container = pending.pop(0)
        if container in seen:
            continue
        seen.add(container)
        status, _, body = request(cfg, "GET", "/webbrowse/O" + urllib.parse.quote(container, safe=""))
        page = body.decode("utf-8", "replace")
        if status != 200:
            continue
        if any(html.unescape(text) == title for text in re.findall(r'<a class="play" href="[^"]*">([^<]*)</a>', page)):
            return container
        for href in re.findall(r'class="playcontainer" href="([^"]+)"', page):
            pending.append(urllib.parse.unquote(html.unescape(href)).split("/O", 1)[1])
    return None


def check_hostile(cfg, driver, base):
    from selenium.webdriver.common.by import By
    skin = 'webbrowse"><script>window.pwned=1</script><b x="'
    driver.get(base + "/" + urllib.parse.quote(skin, safe=""))
    hrefs = attributes(driver, "a.button-home", "href")
    check(pwned(driver) == "none" and hrefs and urllib.parse.unquote(hrefs[0]).endswith(skin.split("/")[0]),
          "a hostile skin stays an attribute value: %r" % hrefs[:1])
    page_id = "0'\"><script>window.pwned=2</script>$1"
    for suffix in ("", "X1", "-1"):
        driver.get(base + "/webbrowse/O" + urllib.parse.quote(page_id + suffix, safe=""))
        back = attributes(driver, "a.button-back", "href")
        check(pwned(driver) == "none" and back and "'\"><script>" in urllib.parse.unquote(back[0]),
              "a page id with quotes%s stays text: %r" % (suffix, back[:1]))
    title = cfg["hostile_title"]
    container = find_container_of(cfg, title)
    check(container is not None, "a walk of the listings finds the hostile title")
    for skin in ("webbrowse", "webbrowse-js"):
        load(driver, base + "/" + skin + "/O" + urllib.parse.quote(container or "0", safe=""))
        shown = texts(driver, "div.linkitem a.play")
        check(pwned(driver) == "none" and title in shown,
              "%s shows the hostile title as text: %r" % (skin, shown))
    # The script variant plays through Play() with the link as given.
    driver.execute_script("window.played = null;")
    clicked = click_play(driver, title, "window.Play = function (u) { window.played = u; };")
    played = wait_for(lambda: driver.execute_script("return window.played;"), 30)
    check(played is not None and "/disk/music/O" in played and "it%27s%20%22loud%22.mp3" in played and
          pwned(driver) == "none",
          "the script variant's link calls Play with the media URL: %r (the click found %r)" % (played, clicked))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cfg = json.load(open(sys.argv[1]))
    check_traversal(cfg)
    check_psp(cfg)
    check_scaled_pictures(cfg)
    check_upload_fixtures(cfg)
    forwarder = Forwarder(cfg)
    threading.Thread(target=forwarder.serve_forever, daemon=True).start()
    other = "http://127.0.0.1:%d" % forwarder.server_address[1]
    base = "http://127.0.0.1:%d" % cfg["port"]
    driver = browser()
    try:
        check_config_page(cfg, driver, base)
        check_access(cfg, driver, other)
        check_browsing(cfg, driver, base)
        check_planting_page(cfg, driver)
        # The owner opens the form at the server's address in the network,
        # not on loopback, where a browser must show the server's own origin.
        check_form_upload(cfg, driver, "http://%s:%d" % (cfg["server_ip"], cfg["port"]))
        check_js_player(cfg, driver, base)
        check_hostile(cfg, driver, base)
    finally:
        driver.quit()
        forwarder.shutdown()
    print("OK" if not failures else "FAILED: %d" % len(failures), flush=True)


if __name__ == "__main__":
    main()
