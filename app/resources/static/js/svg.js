'use strict';
// Helpers of the D3 day charts.

// Hour value as H:MM for the zoomed axis.
function hourMinuteLabel(hours) {
  let h = Math.floor(hours);
  let m = Math.round((hours - h) * 60);
  if (m === 60) { h += 1; m = 0; }
  return h + ':' + pad2(m);
}

function tooltip() {
  let tip = document.querySelector('body > .tooltip');
  if (!tip) {
    tip = document.body.appendChild(el('div', { class: 'tooltip' }));
    tip.style.display = 'none';
  }
  return tip;
}
