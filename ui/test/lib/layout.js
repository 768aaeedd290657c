// Looks at the page as laid out, for the tests of what a user can read.
//
//   const p = await pages.open({ textScale: 1.3 });   // the desktop's text at 1.3x
//   assert.deepEqual(await p.page.evaluate(cutText), []);
//
// It runs inside the page (Playwright serialises it; the program's window
// test reads this file too): keep it self-contained.
'use strict';

// What a user cannot read in full: each displayed text (a line of it) that
// lies outside the column's content box or its button, or is cut by a box
// that clips it; each painted box (fill or border, not turned) that runs
// past the column; each select whose chosen name, and each empty field whose
// placeholder, does not fit it; and a column that scrolls sideways. The
// column and the overlays scroll up and down; any other scrolling box hides
// what it holds. Returns one description per problem.
function cutText() {
  const problems = [];
  const main = document.getElementById('app-main');
  const slack = 0.5;
  const displayed = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility === 'visible';
  const seen = (node) => {
    for (let at = node; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.display === 'none' || Number(style.opacity) === 0) return false;
    }
    return true;
  };
  const describe = (node, text) => `${node.id ? `#${node.id}` : node.className || node.tagName}: ${text}`;
  const column = () => {
    const box = main.getBoundingClientRect();
    const style = getComputedStyle(main);
    return { left: box.left + parseFloat(style.paddingLeft), right: box.right - parseFloat(style.paddingRight) };
  };
  const inColumn = (node) => main.contains(node);
  const bounds = column();

  // Every box between the text and the window that clips it.
  const clippers = (node) => {
    const boxes = [];
    for (let at = node.parentElement; at && at !== document.body; at = at.parentElement) {
      const style = getComputedStyle(at);
      const scroller = at === main || at.classList.contains('overlay');
      const box = at.getBoundingClientRect();
      const inner = {
        left: box.left + at.clientLeft,
        right: box.left + at.clientLeft + at.clientWidth,
        top: box.top + at.clientTop,
        bottom: box.top + at.clientTop + at.clientHeight,
      };
      if (style.overflowX !== 'visible') boxes.push({ node: at, x: true, y: false, inner });
      if (style.overflowY !== 'visible' && !scroller) boxes.push({ node: at, x: false, y: true, inner });
    }
    return boxes;
  };

  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    const owner = text.parentElement;
    if (!text.textContent.trim() || !owner || ['SCRIPT', 'STYLE', 'OPTION', 'SELECT'].includes(owner.tagName)) continue;
    if (!displayed(owner) || !seen(owner)) continue;
    const range = document.createRange();
    range.selectNodeContents(text);
    const lines = Array.from(range.getClientRects()).filter((r) => r.width > 0 && r.height > 0);
    const boxes = clippers(text);
    const button = owner.closest('button');
    for (const line of lines) {
      const where = describe(owner, JSON.stringify(text.textContent.trim().slice(0, 40)));
      const edges = button && button.getBoundingClientRect();
      if (edges && (line.left < edges.left - slack || line.right > edges.right + slack)) {
        problems.push(`${where} runs past its button`);
      }
      if (inColumn(owner) && (line.left < bounds.left - slack || line.right > bounds.right + slack)) {
        problems.push(`${where} runs past the column (${Math.round(line.left)}..${Math.round(line.right)})`);
      }
      for (const { node, x, y, inner } of boxes) {
        const outX = x && (line.left < inner.left - slack || line.right > inner.right + slack);
        const outY = y && (line.top < inner.top - slack || line.bottom > inner.bottom + slack);
        if (outX || outY) problems.push(`${where} is cut by ${describe(node, node.tagName)}`);
      }
    }
  }

  for (const node of main.querySelectorAll('*')) {
    if (!displayed(node) || !seen(node)) continue;
    const style = getComputedStyle(node);
    const painted =
      style.backgroundColor !== 'rgba(0, 0, 0, 0)' || style.backgroundImage !== 'none' || parseFloat(style.borderRightWidth) > 0;
    // A turned shape (the title's gem) reaches past its box by design.
    if (!painted || style.transform !== 'none') continue;
    const box = node.getBoundingClientRect();
    if (box.left < bounds.left - slack || box.right > bounds.right + slack) {
      problems.push(`${describe(node, node.tagName)} runs past the column (${Math.round(box.left)}..${Math.round(box.right)})`);
    }
  }

  // Text a control draws itself: a select's chosen name, an empty field's
  // placeholder.
  const canvas = document.createElement('canvas').getContext('2d');
  const fits = (node, text, font) => {
    const style = getComputedStyle(node);
    canvas.font = `${font.fontWeight} ${font.fontSize} ${font.fontFamily}`;
    const room = node.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return canvas.measureText(text).width <= room + slack;
  };
  for (const select of document.querySelectorAll('select')) {
    if (!displayed(select) || !seen(select)) continue;
    const option = select.selectedOptions[0];
    if (option && !fits(select, option.text, getComputedStyle(select))) {
      problems.push(describe(select, `${JSON.stringify(option.text)} is cut`));
    }
  }
  // The page gives placeholders the field's own face (WebKit reports no
  // style of its own for the placeholder).
  for (const input of document.querySelectorAll('input[placeholder]')) {
    if (!displayed(input) || !seen(input) || input.value !== '') continue;
    if (!fits(input, input.placeholder, getComputedStyle(input))) {
      problems.push(describe(input, `the placeholder ${JSON.stringify(input.placeholder)} is cut`));
    }
  }

  if (main.scrollWidth > main.clientWidth) problems.push(`the column scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);
  return problems;
}

module.exports = { cutText };
