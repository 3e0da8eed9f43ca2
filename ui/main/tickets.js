// Support tickets: the list in settings and the form that opens a new one.

import { call } from './bridge.js';
import { TICKET_STATUS } from './messages.js';
import { closeModal, openModal } from './modal.js';
import { setBusy } from './parts.js';
import { $ } from './router.js';
import { state } from './state.js';
import { esc, h } from './text.js';

function ticketRows() {
  const r = state.tickets;
  if (Array.isArray(r)) return r;
  return Array.isArray(r?.tickets) ? r.tickets : [];
}

/** Short month-and-day date of a Unix time in the interface language; '' for none or 0. */
function ticketDate(seconds) {
  const s = Number(seconds);
  if (!s || !Number.isFinite(s)) return '';
  return new Date(s * 1000).toLocaleDateString(state.lang === 'ru' ? 'ru-RU' : 'en-US', { month: 'short', day: 'numeric' });
}

export function ticketsHtml() {
  if (state.ticketsLoading) return '<div class="list-note">…</div>';
  const rows = ticketRows();
  if (!rows.length) return `<div class="list-note">${h('ticketEmpty')}</div>`;
  return rows.map((tk) => {
    const status = String(tk?.status ?? '');
    const done = status === 'resolved' || status === 'closed';
    return `<div class="row ticket"><div class="row-main"><div class="ticket-subj">${esc(tk?.subject)}</div>` +
      `<div class="ticket-date">${esc(ticketDate(tk?.created_at))}</div></div>` +
      `<span class="pill${done ? ' ok' : ''}">${h(TICKET_STATUS[status] || 'ticketStatusOpen')}</span></div>`;
  }).join('');
}

function drawTickets() {
  const box = $('#tickets');
  if (box) box.innerHTML = ticketsHtml();
}

export async function loadTickets() {
  state.ticketsLoading = true;
  drawTickets();
  try {
    state.tickets = await call('list_tickets');
  } catch {
    state.tickets = [];
  }
  state.ticketsLoading = false;
  drawTickets();
}

export function openTicketForm() {
  const sheet = openModal(`<h3 class="sheet-title">${h('ticketNew')}</h3>
    <form id="ticket-form" novalidate>
      <label class="field"><span class="field-label">${h('ticketSubject')}</span><input class="input" id="tk-subject" type="text" maxlength="200" placeholder="${h('ticketSubject')}"></label>
      <label class="field"><span class="field-label">${h('ticketMessage')}</span><textarea class="input" id="tk-message" rows="4" maxlength="4000" placeholder="${h('ticketMessage')}"></textarea></label>
      <button type="submit" class="btn primary" id="tk-send"><span class="lbl">${h('ticketSend')}</span></button>
      <p class="form-err" id="tk-err" hidden>${h('ticketErr')}</p>
    </form>`);
  const subject = sheet.querySelector('#tk-subject');
  sheet.querySelector('.sheet-x').addEventListener('click', closeModal);
  sheet.querySelector('#ticket-form').addEventListener('submit', (e) => {
    e.preventDefault();
    sendTicket(sheet);
  });
  setTimeout(() => subject.isConnected && subject.focus(), 80);
}

async function sendTicket(sheet) {
  const subject = sheet.querySelector('#tk-subject').value.trim();
  const message = sheet.querySelector('#tk-message').value.trim();
  if (!subject || !message) return;
  const button = sheet.querySelector('#tk-send');
  const err = sheet.querySelector('#tk-err');
  err.hidden = true;
  setBusy(button, true);
  try {
    await call('create_ticket', { subject, message });
  } catch {
    setBusy(button, false);
    err.hidden = false;
    return;
  }
  if (sheet.isConnected) closeModal();
  loadTickets();
}
