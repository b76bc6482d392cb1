#!/usr/bin/env python3
"""Loads an HTML file in headless Chromium and reports what of it is active.

usage: form_inert_check.py PAGE.html

Prints one summary line "pwned=... scripts=N handlers=N images=N links=..."
(pwned: the value a script of the page would have set on window.pwned, or
"none"; handlers: elements with an on... attribute; links: the protocols of
the page's links) and a "value=..." line per input field.
"""
import pathlib
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

REPORT = """
const handlers = [...document.querySelectorAll('*')]
    .filter(e => [...e.attributes].some(a => a.name.toLowerCase().startsWith('on'))).length;
const links = [...new Set([...document.links].map(a => a.protocol.replace(':', '')))].join(',');
return {
  pwned: window.pwned === undefined ? 'none' : String(window.pwned),
  scripts: document.scripts.length,
  handlers: handlers,
  images: document.images.length,
  links: links,
  values: [...document.querySelectorAll('input')].map(i => i.value),
};
"""


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_page_load_timeout(30)
        driver.get(pathlib.Path(sys.argv[1]).resolve().as_uri())
        found = driver.execute_script(REPORT)
    finally:
        driver.quit()
    print("pwned=%s scripts=%d handlers=%d images=%d links=%s"
          % (found["pwned"], found["scripts"], found["handlers"], found["images"], found["links"]))
    for value in found["values"]:
        print("value=" + value)


if __name__ == "__main__":
    main()
